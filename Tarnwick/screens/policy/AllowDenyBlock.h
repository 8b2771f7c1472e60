#pragma once

// One block of the allow or deny screen: the domains or the processes of one list. Picks its rows from the
// screen's WebViewModel, says whether the administrator locked the list, opens the add dialog, and keeps the
// rows the user ticked for removal.
//
// The selection holds the ticked entries themselves, not their positions: rows that arrive or leave between the
// tick and the confirmation (an addition, the console's update) never change what is removed. A removal takes
// exactly the ticked entries that are still listed and still the user's to remove, then sends the suite to the
// extension once.

#include "Tarnwick/screens/policy/PolicyTypes.h"

#include <QPointer>
#include <QSet>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

class AllowDenyBlock : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tw::app::WebViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    Q_PROPERTY(tw::app::allow_deny_type::AllowDenyType type READ type WRITE setType NOTIFY typeChanged)
    /// The domain block (entries of type domain) or the process block (type macos).
    Q_PROPERTY(bool domains READ domains WRITE setDomains NOTIFY domainsChanged)
    Q_PROPERTY(tw::app::WebDataModel* rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(QString title READ title NOTIFY descriptionChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY descriptionChanged)
    Q_PROPERTY(QString iconName READ iconName NOTIFY descriptionChanged)
    Q_PROPERTY(QString columnTitle READ columnTitle NOTIFY descriptionChanged)
    Q_PROPERTY(bool isManaged READ isManaged NOTIFY isManagedChanged)
    Q_PROPERTY(bool showingDialog READ showingDialog NOTIFY showingDialogChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    /// Grows with every change of the selection, so a binding that asks isSelected() is evaluated again.
    Q_PROPERTY(int selectionRevision READ selectionRevision NOTIFY selectionChanged)

public:
    explicit AllowDenyBlock(QObject* parent = nullptr);

    WebViewModel* viewModel() const { return m_viewModel; }
    void setViewModel(WebViewModel* viewModel);
    AllowDenyType type() const { return m_type; }
    void setType(AllowDenyType type);
    bool domains() const { return m_domains; }
    void setDomains(bool domains);

    /// The block's rows: allowed or blocked domains or processes.
    WebDataModel* rows() const;
    QString title() const;
    QString subtitle() const;
    QString iconName() const;
    QString columnTitle() const;
    /// The administrator locked this list: no additions, rows disabled.
    bool isManaged() const;
    bool showingDialog() const;
    int selectedCount() const { return int(m_selected.size()); }
    int selectionRevision() const { return m_selectionRevision; }

    Q_INVOKABLE bool isSelected(const QString& value) const { return m_selected.contains(value); }
    /// Ticks or unticks a listed entry; a locked entry is never ticked.
    Q_INVOKABLE void toggle(const QString& value);
    /// Opens the add dialog for this block's list and entry kind.
    Q_INVOKABLE void openAddDialog();
    /// Removes the ticked entries that are still listed and not locked, sends the suite to the extension once
    /// when something was removed, and empties the selection. The number removed.
    Q_INVOKABLE int removeSelected();

signals:
    void viewModelChanged();
    void typeChanged();
    void domainsChanged();
    void rowsChanged();
    void descriptionChanged();
    void isManagedChanged();
    void showingDialogChanged();
    void selectionChanged();

private:
    void rewire();
    void setSelected(QSet<QString> selected);

    QPointer<WebViewModel> m_viewModel;
    AllowDenyType m_type = AllowDenyType::Allow;
    bool m_domains = true;
    QSet<QString> m_selected;
    int m_selectionRevision = 0;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace tw::app
