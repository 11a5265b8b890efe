// The look shared by the wizard's pages, in small building blocks: fonts, coloured labels, flat
// buttons, sizes in character units, and the two kinds of page container. Each page is a vertical
// stack; stack() places a widget in it with its spacing.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <functional>
#include <string>

class QFrame;
class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

namespace mirelund::look {

// UTF-8 text as Qt's.
inline QString q(const std::string& s) { return QString::fromStdString(s); }

// Empty space above and below a widget, in pixels.
struct Spacing {
  int above = 0;
  int below = 0;
};
// pad(n): n above and n below; pad(a, b): a above and b below.
inline Spacing pad(int n) { return {n, n}; }
inline Spacing pad(int above, int below) { return {above, below}; }

enum class Align { centre, left };

// "Arial" at `points`, bold or normal.
QFont arial(int points, bool bold = false);

// A centred page: a container in `bg` at the centre of `window`, sized to its
// content. The window must have no layout (MirelundGUI::clear_window). Call
// show() on the page once its widgets are stacked: widgets added to a shown
// window stay hidden until then. Both kinds of page scroll when the window
// is smaller than they are.
QFrame* centred_page(QWidget* window, const QColor& bg);
// A filling page: a container in `bg` that fills `window` less a 40-pixel
// margin on every side; widgets are stacked from its top.
QFrame* filling_page(QWidget* window, const QColor& bg);

// The page's button bar: the frame below the page's scrolling part, for
// the buttons that move on, so that they stay in view however small the
// window. Stack rows and lines into it as into the page.
QFrame* button_bar(QWidget* page);

// A frame inside a page (a group, a box, a row), sized to its content, with
// its own vertical stack. With `background`, it is painted in that colour;
// with `border`, it has a solid black border of one pixel.
QFrame* frame(QWidget* parent, const QColor& background = {}, bool border = false);

// Adds `widget` (a child of `container`) to the bottom of the container's
// stack, with `spacing` above and below, `sides` pixels left and right, and
// centred or left-aligned.
void stack(QWidget* container, QWidget* widget, Spacing spacing = {}, Align align = Align::centre,
           int sides = 0);

// A label in `font`; an invalid colour keeps the default text colour or the
// container's background. Plain text, centred line by line.
QLabel* label(QWidget* parent, const QString& text, const QFont& font, const QColor& color = {},
              const QColor& background = {});
// A solid black border of one pixel around a label or frame.
void add_border(QFrame* frame);
// Wraps the label's text at `pixels` when it is wider than that. A word
// wider than that on its own (a long path) is elided in the middle, and the
// whole text becomes the label's tooltip.
void wrap_at(QLabel* label, int pixels);

// `name` shortened in the middle, with an ellipsis, to fit `pixels` in
// `font`; whole when it fits.
QString elide_middle(const QString& name, const QFont& font, int pixels);
// Shows `prefix` followed by `name` in the label, the name elided in the
// middle so that the text is at most `pixels` wide; when elided, the whole
// text is the tooltip. Names come from files and can be of any length: this
// keeps a page within the window.
void set_name_text(QLabel* label, const QString& prefix, const QString& name, int pixels);
// The widest a name is shown, in pixels.
inline constexpr int kNameWidth = 600;

// Fixes the widget's size in its own font's character units: `width_chars`
// average characters and `height_lines` lines (0 keeps that side natural),
// plus `padding` pixels on each side.
void size_in_chars(QWidget* widget, double width_chars, double height_lines, int padding = 2);

// A flat button: `color` text on `background`, no raised edge, a pointing-hand
// cursor, its text as accessible name, a dark frame while it has the keyboard
// focus; `action` runs on click, and on Return, Enter or Space while focused.
QPushButton* button(QWidget* parent, const QString& text, const QFont& font, const QColor& color,
                    const QColor& background, double width_chars, double height_lines,
                    std::function<void()> action);

// A row of buttons: a frame that holds its buttons side by side from the
// left, each with 10 pixels on either side. Add buttons with add_to_row.
QFrame* button_row(QWidget* parent);
void add_to_row(QFrame* row, QPushButton* button);

// Enter (either key) presses `button` while the page holding it is shown.
void press_on_enter(QWidget* page, QPushButton* button);

// A list box with single selection and a vertical scroll bar on its right,
// `width_chars` by `height_lines` in its own font, without a frame of its own.
// Entries too wide for it are elided in the middle.
QListWidget* list_box(QWidget* parent, const QFont& font, double width_chars, double height_lines);

}  // namespace mirelund::look
