/*
 * Holds the text typed in the add dialog and takes it through one check and one add. confirm()
 * asks the view model for a message, where an empty one means accepted, and then either records
 * the refusal or passes the text on and empties the field.
 */
#include "Tarnwick/screens/policy/DomainEntryForm.h"

namespace tw::app {

DomainEntryForm::DomainEntryForm(QObject* parent) : QObject(parent) {}

void DomainEntryForm::setViewModel(WebViewModel* viewModel) {
    if (m_viewModel == viewModel) return;
    m_viewModel = viewModel;
    emit viewModelChanged();
}

void DomainEntryForm::setDomains(bool domains) {
    if (m_domains == domains) return;
    m_domains = domains;
    emit domainsChanged();
}

QString DomainEntryForm::placeholder() const {
    return m_domains ? QStringLiteral("Domain, IP or Mask") : QStringLiteral("Process");
}

void DomainEntryForm::setCapturedValue(const QString& value) {
    if (m_capturedValue == value) return;
    m_capturedValue = value;
    emit capturedValueChanged();
    // A refusal belongs to the text it was given for, so a new text lifts it; setting the same
    // text again returns early and leaves it standing.
    setIsValid(true);
}

void DomainEntryForm::setIsValid(bool valid) {
    if (m_isValid == valid) return;
    m_isValid = valid;
    emit isValidChanged();
}

void DomainEntryForm::setValidationMessage(const QString& message) {
    if (m_validationMessage == message) return;
    m_validationMessage = message;
    emit validationMessageChanged();
}

bool DomainEntryForm::confirm() {
    if (!m_viewModel) return false;
    const QString message =
        m_domains ? m_viewModel->validateDomain(m_capturedValue) : m_viewModel->validateProcess(m_capturedValue);
    setValidationMessage(message);
    if (!message.isEmpty()) {
        setIsValid(false);
        return false;
    }
    m_viewModel->addRule(m_capturedValue);
    // Only after addRule(), which is given this same member as its argument.
    setCapturedValue(QString());
    return true;
}

void DomainEntryForm::dismiss() {
    setCapturedValue(QString());
    if (m_viewModel) m_viewModel->closeDialog();
}

} // namespace tw::app
