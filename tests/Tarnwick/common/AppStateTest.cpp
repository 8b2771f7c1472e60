/*
 * Pins the JSON form of AppState in both directions. Encoding is compared as exact text, so key
 * order and the absence of spaces matter; decoding is driven by a table of inputs and is laxer
 * about layout but strict about types and missing keys.
 */
#include "Tarnwick/common/AppState.h"

#include <QTest>

using tw::app::AppState;

class AppStateTest : public QObject {
    Q_OBJECT
private slots:
    void encodesCompactlyInFieldOrder() {
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // between the macro's arguments.
        QCOMPARE(QString::fromStdString((AppState{true, true, false}).jsonString()),
                 QString(R"({"running":true,"restart":true,"terminate":false})"));
        QCOMPARE(QString::fromStdString((AppState{false, false, true}).jsonString()),
                 QString(R"({"running":false,"restart":false,"terminate":true})"));
    }

    void decodes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("terminate");
        QTest::newRow("field order") << R"({"running":true,"restart":true,"terminate":false})" << true << true << true
                                     << false;
        QTest::newRow("any order, spaces")
            << R"( {"terminate": true, "running": false, "restart": false} )" << true << false << false << true;
        QTest::newRow("other keys ignored")
            << R"({"running":true,"restart":false,"terminate":false,"x":1})" << true << true << false << false;
        // In the rows that must fail, the last three values are only filler, since a row needs a
        // value for each column; decodes() returns before fetching them.
        QTest::newRow("missing key") << R"({"running":true,"restart":true})" << false << false << false << false;
        // A 1 is refused and not read as true, so the decoder may not convert between JSON types.
        QTest::newRow("number for a Bool")
            << R"({"running":1,"restart":true,"terminate":false})" << false << false << false << false;
        QTest::newRow("string for a Bool")
            << R"({"running":"true","restart":true,"terminate":false})" << false << false << false << false;
        QTest::newRow("null") << R"({"running":null,"restart":true,"terminate":false})" << false << false << false
                              << false;
        QTest::newRow("not an object") << "[true,true,false]" << false << false << false << false;
        QTest::newRow("not JSON") << "running" << false << false << false << false;
    }
    void decodes() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        auto decoded = AppState::decode(text.toStdString());
        QCOMPARE(bool(decoded), ok);
        // A refused text leaves no value to look at, so the dereference below is reached only by
        // rows that decoded.
        if (!ok) return;
        QFETCH(bool, running);
        QFETCH(bool, restart);
        QFETCH(bool, terminate);
        QCOMPARE(*decoded, (AppState{running, restart, terminate}));
    }
};

QTEST_GUILESS_MAIN(AppStateTest)
#include "AppStateTest.moc"
