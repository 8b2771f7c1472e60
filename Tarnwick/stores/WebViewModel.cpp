/*
 * Joins the allow and deny stores to the screens that list and add entries. A store's change
 * signal leads to rebuild, which filters the store's items into row models; restrictions are
 * copied over the same way. The dialog type and target are shared state: openDialog sets them, and
 * addRule and the validators read them to choose the list, so they do nothing useful before it. A
 * new entry goes to the store, comes back to the rows through the signal, and is sent on with the
 * suite.
 */
#include "Tarnwick/stores/WebViewModel.h"

#include "Tarnwick/common/SharedDefaultsSync.h"
#include "Tarnwick/stores/DomainEntry.h"
#include "Tarnwick/stores/StoreSupport.h"
#include "platform/oslog/OSLog.h"

#include <QTextBoundaryFinder>

namespace tw::app {

namespace {

/// User-perceived characters (extended grapheme clusters).
int characterCount(const QString& text) {
    // A letter followed by a combining accent counts as one character. The finder starts at
    // position 0 and reports the end of the text as a boundary, so "g++" gives 3 and an empty text
    // 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// Linux program names are full of "-", "_" and "+" ("firefox-esr", "gnome-shell", "g++").
bool isPermittedProcessCharacter(QChar c) {
    // The test sees one UTF-16 unit at a time. Both halves of a surrogate pair fall outside the
    // ranges, so characters beyond the basic plane are refused as well.
    const char16_t u = c.unicode();
    return u == u' ' || u == u'.' || u == u'-' || u == u'_' || u == u'+' || (u >= u'a' && u <= u'z') ||
           (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

} // namespace

// The stores are held by reference and must outlive this object.
WebViewModel::WebViewModel(AllowRules& allowRules, DenyRules& denyRules, RestrictionSettings& restrictionSettings,
                           UpdateSharedDefaults updateSharedDefaults, QObject* parent)
    : QObject(parent), m_allowRules(allowRules), m_denyRules(denyRules), m_restrictionSettings(restrictionSettings),
      m_updateSharedDefaults(std::move(updateSharedDefaults)) {
    // The signal does not say what changed, so both row models of the list are rebuilt; replace
    // then tells the views only about rows that differ.
    connect(&m_allowRules, &RulesBase::itemStateChanged, this, [this] {
        rebuild(m_allowRules, RuleType::domain, m_allowedDomainRows);
        rebuild(m_allowRules, RuleType::macos, m_allowedProcessRows);
    });
    connect(&m_denyRules, &RulesBase::itemStateChanged, this, [this] {
        rebuild(m_denyRules, RuleType::domain, m_blockedDomainRows);
        rebuild(m_denyRules, RuleType::macos, m_blockedProcessRows);
    });
    connect(&m_restrictionSettings, &RestrictionSettings::restrictionsChanged, this, &WebViewModel::copyRestrictions);
    // The stores may have been loaded before the connections were made, so the first rows and
    // restrictions are fetched by hand.
    rebuild(m_allowRules, RuleType::domain, m_allowedDomainRows);
    rebuild(m_allowRules, RuleType::macos, m_allowedProcessRows);
    rebuild(m_denyRules, RuleType::domain, m_blockedDomainRows);
    rebuild(m_denyRules, RuleType::macos, m_blockedProcessRows);
    m_restrictions = m_restrictionSettings.restrictions();
}

// The empty function makes sendSuite use the app-wide updateSharedDefaults().
WebViewModel::WebViewModel(QObject* parent)
    : WebViewModel(AllowRules::shared(), DenyRules::shared(), RestrictionSettings::shared(), {}, parent) {}

// The map has no useful order; replace does the sorting.
void WebViewModel::rebuild(const RulesBase& rules, RuleType type, WebDataModel& rows) {
    std::vector<WebDataModel::Entry> entries;
    for (const auto& [key, item] : rules.itemState()) {
        // Built-in entries are never shown, nor entries for other devices.
        if (item.type != type || item.source == RuleSource::defaultItem) continue;
        // Locked rows cannot be selected for removal: those the console manages, and "*" even when
        // the user added it.
        const bool locked = item.source == RuleSource::managedSetting || item.expression == "*";
        // Only domains have a separate shown form. A process entry passes an empty one, so its
        // expression is shown even if it has a title.
        if (type == RuleType::domain && !item.title.empty())
            entries.push_back(
                {item.expression, locked, DomainEntry::shownForm(item.expression, item.title).toStdString()});
        else
            entries.push_back({item.expression, locked, {}});
    }
    rows.replace(std::move(entries));
}

void WebViewModel::copyRestrictions() {
    // The settings' signal is passed on only when the values really differ from the copy held
    // here.
    if (m_restrictions == m_restrictionSettings.restrictions()) return;
    m_restrictions = m_restrictionSettings.restrictions();
    emit restrictionsChanged();
}

// Like the three setters below, it returns early on an equal value, so bindings are not woken for
// nothing and openDialog can set all four freely.
void WebViewModel::setDialogVisibleType(WebDialogVisible type) {
    if (m_dialogVisibleType == type) return;
    m_dialogVisibleType = type;
    emit dialogVisibleTypeChanged();
}

void WebViewModel::setDialogVisibleTarget(WebDialogTarget target) {
    if (m_dialogVisibleTarget == target) return;
    m_dialogVisibleTarget = target;
    emit dialogVisibleTargetChanged();
}

void WebViewModel::setShowingDomainDialog(bool showing) {
    if (m_showingDomainDialog == showing) return;
    m_showingDomainDialog = showing;
    emit showingDomainDialogChanged();
}

void WebViewModel::setShowingProcessDialog(bool showing) {
    if (m_showingProcessDialog == showing) return;
    m_showingProcessDialog = showing;
    emit showingProcessDialogChanged();
}

void WebViewModel::openDialog(WebDialogVisible type, WebDialogTarget target) {
    TW_ASSERT_STORE_THREAD();
    // Type and target are set before a dialog becomes visible, so whatever reacts to the visible
    // flag already validates against the right list.
    setDialogVisibleType(type);
    setDialogVisibleTarget(target);
    const bool process = target == WebDialogTarget::Process;
    setShowingDomainDialog(!process);
    setShowingProcessDialog(process);
}

void WebViewModel::closeDialog() {
    TW_ASSERT_STORE_THREAD();
    // None turns addRule and both validators into no-ops until the next openDialog. The target
    // keeps its last value, which has no effect meanwhile.
    setDialogVisibleType(WebDialogVisible::None);
    setShowingDomainDialog(false);
    setShowingProcessDialog(false);
}

void WebViewModel::addRule(const QString& expression) {
    TW_ASSERT_STORE_THREAD();
    if (m_dialogVisibleType == WebDialogVisible::None) return;
    // The two stores are sibling types, so both branches need the cast to their common base for
    // the conditional to compile.
    RulesBase& rules = m_dialogVisibleType == WebDialogVisible::Allow ? static_cast<RulesBase&>(m_allowRules)
                                                                      : static_cast<RulesBase&>(m_denyRules);
    if (m_dialogVisibleTarget == WebDialogTarget::Domain) {
        // The list keeps the form the daemon compares (a name in ASCII), titled with the form the person typed.
        const DomainEntry entry = DomainEntry::fromTyped(expression);
        // A refused entry returns before the suite is sent and the dialog closed, so the user can
        // correct the text.
        if (!entry.refusal.isEmpty()) {
            oslog::defaultLog().notice("Agent: Not adding \"%{public}@\": %{public}@", expression.toStdString(),
                                       entry.refusal.toStdString());
            return;
        }
        rules.addRule(RuleType::domain, entry.expression, entry.title);
    } else {
        rules.addRule(RuleType::macos, expression, QString());
    }
    // The suite is sent after the store has taken the entry, because the daemon sees the rows only
    // once the suite has been pushed.
    sendSuite();
    closeDialog();
}

void WebViewModel::sendSuite() {
    if (m_updateSharedDefaults) {
        m_updateSharedDefaults();
    } else {
        tw::app::updateSharedDefaults();
    }
}

// An empty answer means acceptable, and is also what comes back while no dialog is open.
QString WebViewModel::validateDomain(const QString& expression) const {
    switch (m_dialogVisibleType) {
    case WebDialogVisible::None:
        return {};
    case WebDialogVisible::Deny:
        return m_denyRules.validate(expression);
    case WebDialogVisible::Allow:
        // The deny list is asked first, so its message wins over those of the allow list. The
        // typed text is converted beforehand because the lists hold names in their ASCII form. A
        // deny entry is checked against its own list only.
        if (m_denyRules.contains(RuleType::domain, DomainEntry::fromTyped(expression).expression))
            return QStringLiteral("Domain cannot match a rule in the deny list.");
        return m_allowRules.validate(expression);
    }
    return {};
}

// The first failing test decides the message: for an allow entry a match in the deny list, then
// length, characters and duplicates. "vi" stops at the length, "a/b" at the characters, and "g++"
// passes both and is refused only if it is already listed.
QString WebViewModel::validateProcess(const QString& expression) const {
    if (m_dialogVisibleType == WebDialogVisible::None) return {};
    if (m_dialogVisibleType == WebDialogVisible::Allow && m_denyRules.contains(RuleType::macos, expression))
        return QStringLiteral("Process cannot match a rule in the deny list.");
    if (characterCount(expression) < 3) return QStringLiteral("Please enter at least 3 characters");
    if (!std::all_of(expression.begin(), expression.end(), isPermittedProcessCharacter))
        return QStringLiteral("Process name cannot include special characters");
    const RulesBase& own = m_dialogVisibleType == WebDialogVisible::Allow ? static_cast<const RulesBase&>(m_allowRules)
                                                                          : static_cast<const RulesBase&>(m_denyRules);
    if (own.contains(RuleType::macos, expression)) return QStringLiteral("Duplicate rules are not permitted");
    return {};
}

} // namespace tw::app
