/*
 * Keeps a tip record per control and writes the tooltip that fits the control's state. Adding a
 * control, a change of its enabled state and Refresh all end in Apply, which works the text out
 * afresh.
 */
#include "ControlTips.h"

#include <QEvent>
#include <QWidget>

#include <utility>

CControlTips::CControlTips(QObject* parent) : QObject(parent) {}

void CControlTips::Add(QWidget* control, const QString& enabledTip, Reason whyDisabled, std::function<bool()> ownTip) {
  Tip& tip = m_tips[control];
  // Adding a control again replaces its record.
  tip = Tip{control, enabledTip, std::move(whyDisabled), std::move(ownTip)};
  control->installEventFilter(this);
  Apply(tip);
}

void CControlTips::Refresh() {
  for (const Tip& tip : std::as_const(m_tips))
    Apply(tip);
}

QString CControlTips::EnabledTip(const QWidget* control) const {
  const auto it = m_tips.constFind(control);
  return it == m_tips.cend() ? QString() : it->enabled;
}

void CControlTips::Apply(const Tip& tip) const {
  QWidget* control = tip.control;
  // The QPointer turns null when the control is destroyed, while its record stays in the hash.
  if (!control || (tip.ownTip && tip.ownTip()))
    return;
  QString text = tip.enabled;
  if (!control->isEnabled() && tip.whyDisabled)
    text = tip.whyDisabled();
  if (control->toolTip() != text)
    control->setToolTip(text);
}

bool CControlTips::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends this after the state has changed, so Apply reads the new one.
  if (event->type() == QEvent::EnabledChange)
    if (const auto it = m_tips.constFind(watched); it != m_tips.cend())
      Apply(*it);
  return QObject::eventFilter(watched, event);
}
