#pragma once

// The state of the add dialog of the allow and deny screens: the typed text, whether it was refused and why.
// Confirm asks the list's checks; an accepted entry is added (the model pushes the suite and closes the dialog)
// and the field emptied; a refused one keeps the dialog open with the reason. Typing clears the refusal at
// once; the reason's text stays until the next Confirm.

#include "Tarnwick/screens/policy/PolicyTypes.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

class DomainEntryForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tw::app::WebViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)
    /// A domain or address entry; false: a process name.
    Q_PROPERTY(bool domains READ domains WRITE setDomains NOTIFY domainsChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY domainsChanged)
    /// What is typed; every change (the user's, or the form's own emptying) makes the entry valid again.
    Q_PROPERTY(QString capturedValue READ capturedValue WRITE setCapturedValue NOTIFY capturedValueChanged)
    Q_PROPERTY(QString validationMessage READ validationMessage NOTIFY validationMessageChanged)
    Q_PROPERTY(bool isValid READ isValid NOTIFY isValidChanged)

public:
    explicit DomainEntryForm(QObject* parent = nullptr);

    WebViewModel* viewModel() const { return m_viewModel; }
    void setViewModel(WebViewModel* viewModel);
    bool domains() const { return m_domains; }
    void setDomains(bool domains);
    QString placeholder() const;
    QString capturedValue() const { return m_capturedValue; }
    void setCapturedValue(const QString& value);
    QString validationMessage() const { return m_validationMessage; }
    bool isValid() const { return m_isValid; }

    /// Checks and adds the typed entry; whether it was added.
    Q_INVOKABLE bool confirm();
    /// Empties the field and closes the dialog.
    Q_INVOKABLE void dismiss();

signals:
    void viewModelChanged();
    void domainsChanged();
    void capturedValueChanged();
    void validationMessageChanged();
    void isValidChanged();

private:
    void setIsValid(bool valid);
    void setValidationMessage(const QString& message);

    QPointer<WebViewModel> m_viewModel;
    bool m_domains = true;
    QString m_capturedValue;
    QString m_validationMessage;
    bool m_isValid = true;
};

} // namespace tw::app
