#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

// The tooltips of the window's controls, in one place: each control has the text it shows
// while enabled and a function that says, while it is disabled, why and what would enable
// it. A control's tip follows its enabled state whoever changes it (the tips watch the
// state change itself); Refresh updates the reason of a control that stays disabled while
// its reason changes (the window calls it where it applies its button rules).
class CControlTips : public QObject {
public:
  using Reason = std::function<QString()>;

  explicit CControlTips(QObject* parent = nullptr);

  // `whyDisabled` empty: the control is never disabled, or says the same either way.
  // `ownTip` (optional): while it returns true, another part owns the control's tooltip
  // (a note of its own) and it is left alone.
  void Add(QWidget* control, const QString& enabledTip, Reason whyDisabled = {},
           std::function<bool()> ownTip = {});
  void Refresh();
  // The tip a control shows while enabled (empty for a control not added).
  QString EnabledTip(const QWidget* control) const;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  struct Tip {
    QPointer<QWidget> control;
    QString enabled;
    Reason whyDisabled;
    std::function<bool()> ownTip;
  };
  void Apply(const Tip& tip) const;

  QHash<const QObject*, Tip> m_tips;
};
