#include "wizard/look.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <algorithm>

namespace mirelund::look {

namespace {

void paint(QWidget* widget, const QColor& background) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, background);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

QVBoxLayout* vertical_stack(QWidget* container) {
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

// A scroll area that asks for the whole height of its page, and takes less
// when the window has less: the page then scrolls, while the button bar
// below it stays in view.
class FittingScrollArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override {
    QSize hint = QScrollArea::sizeHint();
    if (widget()) hint.setHeight(widget()->sizeHint().height() + 2 * frameWidth());
    return hint;
  }
  QSize minimumSizeHint() const override { return {0, std::min(sizeHint().height(), 120)}; }

 protected:
  // The page grows when a line changes (the server's answer, a wrapped
  // message): the window's layout then asks again.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
  }
};

// The room a page has in the window: a frameless scroll area, so that a
// window smaller than its page (a small screen, a large display scaling)
// scrolls to what does not fit instead of cutting it off, and below it the
// page's button bar (button_bar), which never scrolls away. A centred page
// and its bar sit together in the middle of the window's height; a
// filling page and its bar at its top.
QWidget* page_room(QWidget* window, const QColor& bg, bool centred) {
  auto* scroll = new FittingScrollArea(window);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Tab goes from control to control (the area scrolls to each one), not
  // to the area itself.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* room = new QWidget;
  paint(room, bg);
  scroll->setWidget(room);
  paint(scroll->viewport(), bg);
  auto* bar = new QFrame(window);
  bar->setObjectName(QStringLiteral("button_bar"));
  paint(bar, bg);
  vertical_stack(bar);
  QVBoxLayout* layout = vertical_stack(window);
  if (centred) layout->addStretch(1);
  layout->addWidget(scroll);
  layout->addWidget(bar);
  layout->addStretch(1);
  return room;
}

// Return and Enter press a focused button, as Space does; the page's own
// Enter shortcut then stays for when no button has the focus.
class PressOnReturn : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
      return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier))
      return false;
    event->accept();
    if (event->type() == QEvent::KeyPress) static_cast<QPushButton*>(watched)->click();
    return true;
  }
};

}  // namespace

QFont arial(int points, bool bold) {
  QFont font("Arial", points, bold ? QFont::Bold : QFont::Normal);
  return font;
}

QFrame* centred_page(QWidget* window, const QColor& bg) {
  QWidget* room = page_room(window, bg, true);
  auto* page = new QFrame(room);
  paint(page, bg);
  vertical_stack(page);
  auto* grid = new QGridLayout(room);
  grid->setContentsMargins(0, 0, 0, 0);
  // Never squeezed below its natural height: the page scrolls instead.
  grid->setSizeConstraint(QLayout::SetMinimumSize);
  grid->addWidget(page, 0, 0, Qt::AlignCenter);
  return page;
}

QFrame* filling_page(QWidget* window, const QColor& bg) {
  QWidget* room = page_room(window, bg, false);
  auto* page = new QFrame(room);
  paint(page, bg);
  vertical_stack(page)->addStretch();
  auto* outer = new QVBoxLayout(room);
  outer->setContentsMargins(40, 40, 40, 0);
  outer->setSizeConstraint(QLayout::SetMinimumSize);
  outer->addWidget(page);
  return page;
}

QFrame* button_bar(QWidget* page) {
  QWidget* window = page->window();
  return window->findChild<QFrame*>(QStringLiteral("button_bar"), Qt::FindDirectChildrenOnly);
}

QFrame* frame(QWidget* parent, const QColor& background, bool border) {
  auto* f = new QFrame(parent);
  if (background.isValid()) paint(f, background);
  if (border) add_border(f);
  vertical_stack(f);
  return f;
}

void stack(QWidget* container, QWidget* widget, Spacing spacing, Align align, int sides) {
  auto* layout = qobject_cast<QBoxLayout*>(container->layout());
  Q_ASSERT(layout);
  // Aligned at the top of its cell, a widget never takes more height than it
  // needs; a filling page's trailing stretch takes the rest.
  Qt::Alignment alignment =
      (align == Align::left ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignTop;
  int at = layout->count();
  if (at > 0 && layout->itemAt(at - 1)->spacerItem() &&
      (layout->itemAt(at - 1)->expandingDirections() & Qt::Vertical))
    --at;
  layout->insertSpacing(at++, spacing.above);
  if (sides == 0) {
    layout->insertWidget(at++, widget, 0, alignment);
  } else {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(sides, 0, sides, 0);
    row->setSpacing(0);
    if (align == Align::centre) row->addStretch();
    row->addWidget(widget, 0, Qt::AlignTop);
    row->addStretch();
    layout->insertLayout(at++, row);
  }
  layout->insertSpacing(at, spacing.below);
}

QLabel* label(QWidget* parent, const QString& text, const QFont& font, const QColor& color,
              const QColor& background) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);  // a file or sheet name is never markup
  l->setFont(font);
  if (color.isValid()) {
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, color);
    l->setPalette(palette);
  }
  if (background.isValid()) paint(l, background);
  return l;
}

void add_border(QFrame* frame) {
  frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  frame->setLineWidth(1);
  QPalette palette = frame->palette();
  palette.setColor(QPalette::WindowText, Qt::black);
  frame->setPalette(palette);
}

void wrap_at(QLabel* label, int pixels) {
  const QFontMetrics metrics(label->font());
  if (metrics.horizontalAdvance(label->text()) <= pixels) return;
  // Word wrapping breaks only between words: a longer word would be cut off
  // at the label's edge.
  QStringList words = label->text().split(' ');
  bool elided = false;
  for (QString& word : words) {
    if (metrics.horizontalAdvance(word) <= pixels) continue;
    word = metrics.elidedText(word, Qt::ElideMiddle, pixels);
    elided = true;
  }
  if (elided) {
    label->setToolTip(label->text());
    label->setText(words.join(' '));
  }
  label->setWordWrap(true);
  label->setFixedWidth(pixels);
  // As tall as its wrapped lines: nested layouts do not always ask a
  // label's height for its width, and a squeezed label is cut.
  label->setFixedHeight(label->heightForWidth(pixels));
}

QString elide_middle(const QString& name, const QFont& font, int pixels) {
  return QFontMetrics(font).elidedText(name, Qt::ElideMiddle, pixels);
}

void set_name_text(QLabel* label, const QString& prefix, const QString& name, int pixels) {
  const int room = pixels - QFontMetrics(label->font()).horizontalAdvance(prefix);
  const QString shown = elide_middle(name, label->font(), std::max(room, 0));
  label->setText(prefix + shown);
  label->setToolTip(shown == name ? QString() : prefix + name);
}

void size_in_chars(QWidget* widget, double width_chars, double height_lines, int padding) {
  QFontMetrics metrics(widget->font());
  int frame = 0;
  if (auto* f = qobject_cast<QFrame*>(widget)) frame = f->frameWidth();
  if (width_chars > 0)
    widget->setFixedWidth(qRound(width_chars * metrics.averageCharWidth()) + 2 * (padding + frame));
  if (height_lines > 0)
    widget->setFixedHeight(qRound(height_lines * metrics.lineSpacing()) + 2 * (padding + frame));
}

QPushButton* button(QWidget* parent, const QString& text, const QFont& font, const QColor& color,
                    const QColor& background, double width_chars, double height_lines,
                    std::function<void()> action) {
  auto* b = new QPushButton(text, parent);
  b->setFont(font);
  b->setCursor(Qt::PointingHandCursor);
  b->setAccessibleName(text);
  // Flat: no edge and no bevel, only the colours; a lighter shade under the
  // mouse, a darker one while pressed. Keyboard focus draws a dark frame
  // inside the button's edge, which shows on every page's background and
  // leaves the button's own colours as they are.
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background-color: %2; border: none;"
                                  " padding: 0px; }"
                                  "QPushButton:hover { background-color: %3; }"
                                  "QPushButton:pressed { background-color: %4; }"
                                  "QPushButton:focus { border: 3px solid #212121; }")
                       .arg(color.name(), background.name(), background.lighter(110).name(),
                            background.darker(115).name()));
  size_in_chars(b, width_chars, height_lines > 0 ? height_lines : 1, 4);
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
  b->installEventFilter(new PressOnReturn(b));
  return b;
}

QFrame* button_row(QWidget* parent) {
  auto* row = new QFrame(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return row;
}

void add_to_row(QFrame* row, QPushButton* button) {
  auto* layout = qobject_cast<QHBoxLayout*>(row->layout());
  Q_ASSERT(layout);
  layout->addSpacing(10);
  layout->addWidget(button);
  layout->addSpacing(10);
}

void press_on_enter(QWidget* page, QPushButton* button) {
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), page);
    QObject::connect(shortcut, &QShortcut::activated, button, &QPushButton::click);
  }
}

QListWidget* list_box(QWidget* parent, const QFont& font, double width_chars, double height_lines) {
  auto* list = new QListWidget(parent);
  list->setFont(font);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setFrameShape(QFrame::NoFrame);
  list->setTextElideMode(Qt::ElideMiddle);
  // A line of the list is one row as the list draws it; measure one.
  list->addItem(QStringLiteral("X"));
  int row = list->sizeHintForRow(0);
  list->clear();
  QFontMetrics metrics(font);
  int scroll_bar = list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
  list->setFixedSize(qRound(width_chars * metrics.averageCharWidth()) + 8 + scroll_bar,
                     qRound(height_lines * row) + 4);
  return list;
}

}  // namespace mirelund::look
