/*
 * Presents one of four lists of a shared view model, chosen by type (allow or deny) and by domains
 * or processes, together with its texts, dialog flag and ticked entries. Changing the view model,
 * type or domains flag goes through rewire, which drops the selection and announces the dependent
 * values anew. The getters compute their answers from those three settings at each call. The
 * ticked values are the block's own state; removal checks them against the current list before it
 * reaches the rule store.
 */
#include "Tarnwick/screens/policy/AllowDenyBlock.h"

#include "Tarnwick/common/AppLogger.h"

#include <QHash>

namespace tw::app {

AllowDenyBlock::AllowDenyBlock(QObject* parent) : QObject(parent) {}

void AllowDenyBlock::setViewModel(WebViewModel* viewModel) {
    if (m_viewModel == viewModel) return;
    m_viewModel = viewModel;
    // The new value must be stored first, because rewire connects according to the current
    // members.
    rewire();
    emit viewModelChanged();
}

void AllowDenyBlock::setType(AllowDenyType type) {
    if (m_type == type) return;
    m_type = type;
    rewire();
    emit typeChanged();
}

void AllowDenyBlock::setDomains(bool domains) {
    if (m_domains == domains) return;
    m_domains = domains;
    rewire();
    emit domainsChanged();
}

void AllowDenyBlock::rewire() {
    // Stored handles are used because m_viewModel already points to the new model here. Without
    // this step the former model's signals would still be passed on.
    for (const auto& c : m_connections) disconnect(c);
    m_connections.clear();
    // Ticks are plain values without their list: a host ticked among the allowed domains could
    // otherwise appear ticked among the blocked ones.
    setSelected({});
    if (m_viewModel) {
        m_connections << connect(m_viewModel, &WebViewModel::restrictionsChanged, this,
                                 &AllowDenyBlock::isManagedChanged);
        // Only the dialog of the current kind is followed, matching what showingDialog reads.
        m_connections << connect(m_viewModel, m_domains ? &WebViewModel::showingDomainDialogChanged
                                                        : &WebViewModel::showingProcessDialogChanged,
                                 this, &AllowDenyBlock::showingDialogChanged);
    }
    // Sent even without a view model, so bindings fall back to null rows and false flags.
    emit rowsChanged();
    emit descriptionChanged();
    emit isManagedChanged();
    emit showingDialogChanged();
}

WebDataModel* AllowDenyBlock::rows() const {
    if (!m_viewModel) return nullptr;
    if (m_type == AllowDenyType::Allow)
        return m_domains ? m_viewModel->allowedDomainRows() : m_viewModel->allowedProcessRows();
    return m_domains ? m_viewModel->blockedDomainRows() : m_viewModel->blockedProcessRows();
}

QString AllowDenyBlock::title() const {
    const QString noun = m_domains ? QStringLiteral("Domains") : QStringLiteral("Processes");
    return (m_type == AllowDenyType::Allow ? QStringLiteral("Allowed ") : QStringLiteral("Blocked ")) + noun;
}

QString AllowDenyBlock::subtitle() const {
    const QString noun = m_domains ? QStringLiteral("Domains") : QStringLiteral("Processes");
    return noun + (m_type == AllowDenyType::Allow ? QStringLiteral(" that are always allowed.")
                                                  : QStringLiteral(" that are always blocked."));
}

QString AllowDenyBlock::iconName() const {
    return m_type == AllowDenyType::Allow ? QStringLiteral("Nav_Allow") : QStringLiteral("Nav_Deny");
}

QString AllowDenyBlock::columnTitle() const {
    return m_domains ? QStringLiteral("Hostname") : QStringLiteral("Process");
}

bool AllowDenyBlock::isManaged() const {
    // Without restrictions nothing is managed; with them, each type has its own lock.
    if (!m_viewModel || !m_viewModel->restrictions()) return false;
    const Restrictions& r = *m_viewModel->restrictions();
    return m_type == AllowDenyType::Allow ? r.allowLock : r.denyLock;
}

bool AllowDenyBlock::showingDialog() const {
    if (!m_viewModel) return false;
    return m_domains ? m_viewModel->showingDomainDialog() : m_viewModel->showingProcessDialog();
}

void AllowDenyBlock::setSelected(QSet<QString> selected) {
    if (selected == m_selected) return;
    m_selected = std::move(selected);
    // Raised before the signal, so a handler already sees the new number.
    ++m_selectionRevision;
    emit selectionChanged();
}

void AllowDenyBlock::toggle(const QString& value) {
    QSet<QString> next = m_selected;
    // Unticking comes first and ignores the list, so an entry that has since gone or become locked
    // can still be unticked. Ticking needs a listed, unlocked row.
    if (next.remove(value)) {
        setSelected(std::move(next));
        return;
    }
    WebDataModel* list = rows();
    if (!list) return;
    for (const WebData& row : list->rows()) {
        if (row.value != value) continue;
        if (row.isLocked) return;
        next.insert(value);
        setSelected(std::move(next));
        return;
    }
}

void AllowDenyBlock::openAddDialog() {
    if (!m_viewModel) return;
    m_viewModel->openDialog(m_type == AllowDenyType::Allow ? WebViewModel::WebDialogVisible::Allow
                                                           : WebViewModel::WebDialogVisible::Deny,
                            m_domains ? WebViewModel::WebDialogTarget::Domain : WebViewModel::WebDialogTarget::Process);
}

int AllowDenyBlock::removeSelected() {
    // Copied before the selection is cleared. The ticks are gone afterwards whatever the outcome,
    // including the early return of 0.
    const QSet<QString> selected = m_selected;
    setSelected({});
    WebDataModel* list = rows();
    if (selected.isEmpty() || !list || !m_viewModel) return 0;

    // What is listed now: an entry ticked before a console update may have gone, or have become the console's.
    QHash<QString, bool> listed; // value -> locked
    for (const WebData& row : list->rows()) listed.insert(row.value, row.isLocked);
    // The casts give both branches one common type, which the conditional needs to yield a
    // reference to the store itself.
    RulesBase& store = m_type == AllowDenyType::Allow ? static_cast<RulesBase&>(m_viewModel->allowRules())
                                                      : static_cast<RulesBase&>(m_viewModel->denyRules());
    const RuleType ruleType = m_domains ? RuleType::domain : RuleType::macos;
    QStringList ordered(selected.begin(), selected.end());
    // A set has no fixed order; sorting makes the order of the log entries and of the removal
    // repeatable.
    ordered.sort();
    QStringList removable;
    for (const QString& value : ordered) {
        const auto it = listed.constFind(value);
        if (it == listed.constEnd()) {
            appLogger().info("Not removing %{public}@: no longer listed", value.toStdString());
            continue;
        }
        if (it.value()) {
            appLogger().info("Not removing %{public}@: the entry is locked", value.toStdString());
            continue;
        }
        removable << value;
    }
    // With three values ticked, one no longer listed and one locked, a single value reaches the
    // store. With none left the store is not called and the result is 0.
    const int removed = removable.isEmpty() ? 0 : store.removeRules(ruleType, removable);
    // The suite goes out once for the whole batch, and only if the store reports a removal.
    if (removed > 0) m_viewModel->sendSuite();
    return removed;
}

} // namespace tw::app
