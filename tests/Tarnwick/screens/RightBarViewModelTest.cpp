// The alert panel's model: newest first (stable), filtered by type, changed by inserts and removes so the
// panel keeps its place, and told to go back to the top on new events only.

#include "Tarnwick/screens/monitoring/RightBarViewModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace tw::app;
using tw::EventLog;
using tw::ThreatType;

namespace {

EventLog logEvent(const std::string& id, double t, ThreatType type, std::optional<std::string> host = "h.example") {
    return EventLog{.id = id, .threatType = type, .timestamp = t, .hostname = std::move(host)};
}

QStringList ids(const AlertEventsModel& model) {
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.data(model.index(r), AlertEventsModel::EventIdRole).toString();
    return out;
}

struct ModelLog {
    QStringList steps;
    explicit ModelLog(QAbstractItemModel* m) {
        QObject::connect(m, &QAbstractItemModel::rowsInserted, [this](auto, int f, int l) { steps << QString("+%1..%2").arg(f).arg(l); });
        QObject::connect(m, &QAbstractItemModel::rowsRemoved, [this](auto, int f, int l) { steps << QString("-%1..%2").arg(f).arg(l); });
        QObject::connect(m, &QAbstractItemModel::modelReset, [this] { steps << "reset"; });
    }
};

} // namespace

class RightBarViewModelTest : public QObject {
    Q_OBJECT
private slots:
    void eventsAreNewestFirstAndEqualTimesKeepTheServiceOrder() {
        RightBarViewModel vm;
        vm.receive({logEvent("a", 10, ThreatType::Advertising), logEvent("b", 30, ThreatType::Phishing),
                    logEvent("c", 20, ThreatType::Advertising), logEvent("d", 30, ThreatType::BotNet),
                    logEvent("e", 30, ThreatType::Advertising)});
        QCOMPARE(ids(vm.filteredModel()), (QStringList{"b", "d", "e", "c", "a"}));
    }

    void filterByTypeAndBack() {
        RightBarViewModel vm;
        QAbstractItemModelTester tester(vm.filteredEvents(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        vm.receive({logEvent("a", 1, ThreatType::Advertising), logEvent("b", 2, ThreatType::Phishing),
                    logEvent("c", 3, ThreatType::Advertising)});
        QSignalSpy eventsChanged(&vm, &RightBarViewModel::eventsChanged);
        QSignalSpy filterChanged(&vm, &RightBarViewModel::selectedThreatTypeChanged);

        vm.setSelectedThreatType(int(ThreatType::Advertising));
        QCOMPARE(ids(vm.filteredModel()), (QStringList{"c", "a"}));
        QCOMPARE(vm.selectedTitle(), QStringLiteral("Advertising"));
        vm.setSelectedThreatType(int(ThreatType::TikTok));
        QCOMPARE(vm.filteredModel().rowCount(), 0);
        QCOMPARE(vm.selectedTitle(), QStringLiteral("Tiktok"));
        vm.setSelectedThreatType(-1);
        QCOMPARE(ids(vm.filteredModel()), (QStringList{"c", "b", "a"}));
        QCOMPARE(vm.selectedTitle(), QString());
        vm.setSelectedThreatType(-1); // no change, no signal
        vm.setSelectedThreatType(99); // not a type: all
        QCOMPARE(filterChanged.count(), 3);
        QCOMPARE(eventsChanged.count(), 0); // a filter is not a change of events: the panel does not jump
    }

    void aNewEventIsOneInsertAtTheTopAndTellsThePanel() {
        RightBarViewModel vm;
        QAbstractItemModelTester tester(vm.filteredEvents(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        std::vector<EventLog> log;
        for (int i = 0; i < 1000; ++i) log.push_back(logEvent("e" + std::to_string(i), i, ThreatType(2 + i % 5)));
        vm.receive(log);
        vm.setSelectedThreatType(int(ThreatType::Advertising));
        ModelLog steps(vm.filteredEvents());
        QSignalSpy eventsChanged(&vm, &RightBarViewModel::eventsChanged);

        log.push_back(logEvent("new", 5000, ThreatType::Advertising));
        vm.receive(log);
        QCOMPARE(steps.steps, QStringList{"+0..0"});
        QCOMPARE(eventsChanged.count(), 1);
        // An event of another type changes the events (the panel goes to the top) but not the filtered rows.
        log.push_back(logEvent("other", 6000, ThreatType::Phishing));
        vm.receive(log);
        QCOMPARE(steps.steps, QStringList{"+0..0"});
        QCOMPARE(eventsChanged.count(), 2);
        // The same list again is no change.
        vm.receive(log);
        QCOMPARE(eventsChanged.count(), 2);
        // The oldest ones aged out: removes at the end.
        log.erase(log.begin(), log.begin() + 10);
        vm.receive(log);
        QCOMPARE(steps.steps.size(), 2);
        QVERIFY(steps.steps[1].startsWith("-"));
        // A pushed log that replaces everything is one step or two, never a step per row.
        std::vector<EventLog> pushed;
        for (int i = 0; i < 500; ++i) pushed.push_back(logEvent("p" + std::to_string(i), i, ThreatType::Advertising));
        vm.receive(pushed);
        QVERIFY(steps.steps.size() <= 4);
        QCOMPARE(vm.filteredModel().rowCount(), 500);
        // Many events interleaved with the shown ones (a reload of another log) come as one reset.
        std::vector<EventLog> mixed;
        for (int i = 0; i < 500; ++i) mixed.push_back(logEvent(i % 2 ? "p" + std::to_string(i) : "q" + std::to_string(i), i, ThreatType::Advertising));
        vm.receive(mixed);
        QCOMPARE(steps.steps.last(), QStringLiteral("reset"));
    }

    void rowsShowWhatTheEventHas() {
        RightBarViewModel vm;
        EventLog full = logEvent("full", 2, ThreatType::Phishing, "phish.example");
        full.processName = "firefox-esr";
        full.ipAddress = "198.51.100.7";
        full.port = "443";
        vm.receive({full, logEvent("suspect", 1, ThreatType::Suspect, "hidden.example"),
                    logEvent("bare", 0, ThreatType::Activity, std::nullopt)});
        const auto& m = vm.filteredModel();
        auto at = [&](int row, int role) { return m.data(m.index(row), role); };
        QCOMPARE(at(0, AlertEventsModel::HostRole).toString(), QStringLiteral("phish.example"));
        QCOMPARE(at(0, AlertEventsModel::ProcessRole).toString(), QStringLiteral("firefox-esr"));
        QCOMPARE(at(0, AlertEventsModel::AddressRole).toString(), QStringLiteral("198.51.100.7"));
        QCOMPARE(at(0, AlertEventsModel::PortRole).toString(), QStringLiteral("443"));
        QCOMPARE(at(0, AlertEventsModel::TitleRole).toString(), QStringLiteral("Phishing"));
        QCOMPARE(at(0, AlertEventsModel::ImageNameRole).toString(), QStringLiteral("Set_Phish"));
        QVERIFY(!at(1, AlertEventsModel::HostRole).isValid()); // a Suspect event never shows its host
        for (int role : {AlertEventsModel::HostRole, AlertEventsModel::ProcessRole, AlertEventsModel::AddressRole,
                         AlertEventsModel::PortRole}) {
            QVERIFY(!at(2, role).isValid());
        }
        QCOMPARE(at(2, AlertEventsModel::ImageNameRole).toString(), QString()); // a type without an icon
        QVERIFY(!at(2, AlertEventsModel::DateRole).toString().isEmpty());
    }

    void theMenuOffersFourteenTypesByCaseName() {
        RightBarViewModel vm;
        const QVariantList options = vm.filterOptions();
        QCOMPARE(options.size(), 14);
        QCOMPARE(options.first().toMap()["title"].toString(), QStringLiteral("Advertising"));
        QCOMPARE(options.last().toMap()["title"].toString(), QStringLiteral("Tiktok"));
        QCOMPARE(options.last().toMap()["type"].toInt(), int(ThreatType::TikTok));
    }

    void aNewFilterKeepsThePlace() {
        RightBarViewModel vm;
        vm.receive({logEvent("a", 5, ThreatType::Advertising), logEvent("b", 4, ThreatType::Phishing),
                    logEvent("c", 3, ThreatType::Phishing), logEvent("d", 2, ThreatType::Advertising)});
        vm.setSelectedThreatType(int(ThreatType::Advertising));
        QCOMPARE(vm.rowNearestTo("d"), 1);      // shown: its own row
        QCOMPARE(vm.rowNearestTo("c"), 0);      // hidden: the nearest newer shown event ("a")
        QCOMPARE(vm.rowNearestTo("missing"), -1);
        QCOMPARE(vm.filteredEventId(1), QStringLiteral("d"));
        QCOMPARE(vm.filteredEventId(7), QString());
    }
};

QTEST_GUILESS_MAIN(RightBarViewModelTest)
#include "RightBarViewModelTest.moc"
