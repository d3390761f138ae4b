// A look over a window's real widgets without any image: every visible child lies inside its
// parent and apart from its visible siblings, every button and field gets at least the size it
// asks for, and every label shows its whole text (a label that gives way elides itself and is no
// QLabel, so it is not held to its full width).
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSplitterHandle>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace pellmoor::test {

struct LayoutRules {
  // Subtrees left out, such as terminal views that draw their own content.
  std::function<bool(const QWidget*)> skip;
};

inline std::string layoutName(const QWidget* widget) {
  std::string name = widget->metaObject()->className();
  if (!widget->objectName().isEmpty()) name += " \"" + widget->objectName().toStdString() + "\"";
  if (auto* label = qobject_cast<const QLabel*>(widget); label && !label->text().isEmpty())
    name += " '" + label->text().left(40).toStdString() + "'";
  if (auto* button = qobject_cast<const QAbstractButton*>(widget);
      button && !button->text().isEmpty())
    name += " '" + button->text().toStdString() + "'";
  if (auto* parent = widget->parentWidget(); parent && !parent->objectName().isEmpty())
    name += " in \"" + parent->objectName().toStdString() + "\"";
  return name;
}

inline std::string layoutSize(QSize size) {
  return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

namespace detail {

// Content scrolled in a viewport is cut by design; decorations drawn over others let the
// pointer through.
inline bool clipsByDesign(const QWidget* parent) {
  auto* area = parent->parentWidget()
                   ? qobject_cast<const QAbstractScrollArea*>(parent->parentWidget())
                   : nullptr;
  return area && area->viewport() == parent;
}

inline bool checkedChild(const QWidget* child, const QWidget* root) {
  return child->isVisibleTo(root) && !child->isWindow() &&
         !child->testAttribute(Qt::WA_TransparentForMouseEvents) &&
         !qobject_cast<const QSplitterHandle*>(child) && !child->size().isEmpty();
}

inline void checkOwnSize(const QWidget* widget, std::vector<std::string>& problems) {
  const QSize size = widget->size();
  if (size.width() < widget->minimumWidth() || size.height() < widget->minimumHeight())
    problems.push_back(layoutName(widget) + " is " + layoutSize(size) + ", below its minimum " +
                       layoutSize(widget->minimumSize()));
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) {
    const QSize hint = button->sizeHint();
    if (size.width() < hint.width() || size.height() < hint.height())
      problems.push_back(layoutName(widget) + " is " + layoutSize(size) + ", below its size hint " +
                         layoutSize(hint));
  }
  // A spin box or combo box sizes its own field.
  if (auto* field = qobject_cast<const QLineEdit*>(widget);
      field && !qobject_cast<const QAbstractSpinBox*>(field->parentWidget()) &&
      !qobject_cast<const QComboBox*>(field->parentWidget())) {
    const QSize least = field->minimumSizeHint();
    if (size.width() < least.width() || size.height() < least.height())
      problems.push_back(layoutName(widget) + " is " + layoutSize(size) +
                         ", below its least size " + layoutSize(least));
    // An empty field shows its placeholder whole, beside the field's own margins.
    if (field->text().isEmpty() && !field->placeholderText().isEmpty()) {
      QStyleOptionFrame option;
      option.initFrom(field);
      option.rect = field->rect();
      option.lineWidth =
          field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
      const QMargins margins = field->textMargins();
      const int room =
          field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field).width() -
          margins.left() - margins.right() - 2 * 2;
      const int needed = field->fontMetrics().horizontalAdvance(field->placeholderText());
      if (needed > room)
        problems.push_back(layoutName(widget) + " cuts its placeholder '" +
                           field->placeholderText().toStdString() + "': " + std::to_string(needed) +
                           " px in " + std::to_string(room));
    }
  }
  if (auto* label = qobject_cast<const QLabel*>(widget); label && !label->text().isEmpty()) {
    if (label->wordWrap()) {
      if (size.height() < label->heightForWidth(size.width()))
        problems.push_back(layoutName(widget) + " wraps to " +
                           std::to_string(label->heightForWidth(size.width())) + " px but is " +
                           std::to_string(size.height()) + " high");
    } else {
      const QSize hint = label->sizeHint();
      if (size.width() < hint.width() || size.height() < label->minimumSizeHint().height())
        problems.push_back(layoutName(widget) + " is " + layoutSize(size) + ", its text needs " +
                           layoutSize(hint));
    }
  }
}

inline void walk(const QWidget* widget, const QWidget* root, const LayoutRules& rules,
                 std::vector<std::string>& problems) {
  if (rules.skip && rules.skip(widget)) return;
  checkOwnSize(widget, problems);
  std::vector<const QWidget*> children;
  for (auto* object : widget->children())
    if (object->isWidgetType()) {
      auto* child = static_cast<const QWidget*>(object);
      if (checkedChild(child, root) && !(rules.skip && rules.skip(child)))
        children.push_back(child);
    }
  const bool clips = clipsByDesign(widget);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const QRect box = children[i]->geometry();
    if (!clips && !widget->rect().contains(box))
      problems.push_back(layoutName(children[i]) + " at " + std::to_string(box.x()) + "," +
                         std::to_string(box.y()) + " " + layoutSize(box.size()) +
                         " is cut by its parent " + layoutName(widget) + " of " +
                         layoutSize(widget->size()));
    for (std::size_t j = i + 1; j < children.size(); ++j)
      if (box.intersects(children[j]->geometry()))
        problems.push_back(layoutName(children[i]) + " overlaps " + layoutName(children[j]));
  }
  for (auto* child : children) walk(child, root, rules, problems);
}

} // namespace detail

// Every fault found under `root` (itself included), one line each; empty when all fits.
inline std::vector<std::string> layoutProblems(const QWidget* root, const LayoutRules& rules = {}) {
  std::vector<std::string> problems;
  detail::walk(root, root, rules, problems);
  return problems;
}

} // namespace pellmoor::test
