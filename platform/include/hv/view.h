// Views inside a window: a tree of rectangles in the parent's coordinates (origin at the
// bottom left), with a background colour, and the few kinds the program shows: plain views,
// text fields and web views. The view tree is a record on every backend; a real desktop
// backend mirrors it into its own widgets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hv/geometry.h"

namespace hv {

class Window;

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const Color&) const = default;
  // Components above 1 count as 1, below 0 as 0.
  static Color rgba(double r, double g, double b, double a = 1);
  static Color black() { return {0, 0, 0, 1}; }
  static Color white() { return {1, 1, 1, 1}; }
  static Color darkGray() { return {1.0 / 3, 1.0 / 3, 1.0 / 3, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  static Color systemTeal() { return {48 / 255.0, 176 / 255.0, 199 / 255.0, 1}; }
};

enum class TextAlignment { Left, Center, Right };

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = Rect()) : frame_(frame) {}
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  void setFrame(Rect frame);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  // Kept filling its parent when the parent is resized.
  bool fillsParent() const { return fillsParent_; }
  void setFillsParent(bool fills);
  // Clear by default (the parent shows through).
  Color backgroundColor() const { return background_; }
  void setBackgroundColor(Color color);
  // Rounds the corners of the background (a layer's corner radius); 0: square.
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  // Shown while the pointer rests on the view (empty: none).
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string toolTip);

  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }
  // The window whose content this view is part of (nullptr when detached).
  Window* window() const;

  // Asks for the view to be drawn again at once.
  void display();
  int displayCount() const { return displayCount_; }

  // Keyboard input when the view holds the window's focus; true when it used the event.
  virtual bool keyDown(const struct Event& event);

  // The mouse entering (true) or leaving (false) the view, on the main loop; a new handler
  // replaces the old one. The backend reports the pointer through mouseEntered().
  void setMouseTracking(std::function<void(bool entered)> handler) { mouseTracking_ = std::move(handler); }
  bool tracksMouse() const { return static_cast<bool>(mouseTracking_); }
  void mouseEntered(bool entered) {
    if (mouseTracking_) mouseTracking_(entered);
  }

  // Slot of the real desktop backend for its widget; unused on the simulated desktop.
  std::shared_ptr<void> native;

 protected:
  // Tells the backend that what it mirrors of this view changed.
  void changed();

 private:
  friend class Window;
  Rect frame_;
  bool hidden_ = false;
  bool fillsParent_ = false;
  Color background_ = Color::clear();
  double cornerRadius_ = 0;
  std::string toolTip_;
  std::vector<std::shared_ptr<View>> subviews_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;  // set on the content view only
  int displayCount_ = 0;
  std::function<void(bool)> mouseTracking_;
};

// A one-line label or input field.
class TextField : public View {
 public:
  explicit TextField(Rect frame = Rect()) : View(frame) {}
  const std::string& stringValue() const { return text_; }
  void setStringValue(std::string text);
  Color textColor() const { return textColor_; }
  void setTextColor(Color color);
  double fontSize() const { return fontSize_; }
  void setFontSize(double points);
  TextAlignment alignment() const { return alignment_; }
  void setAlignment(TextAlignment alignment);
  bool isEditable() const { return editable_; }
  void setEditable(bool editable) { editable_ = editable; }
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool selectable) { selectable_ = selectable; }
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered) { bordered_ = bordered; }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
  // Breaks the text into lines at word ends to fit the width.
  bool wraps() const { return wraps_; }
  void setWraps(bool wraps);

 private:
  std::string text_;
  Color textColor_ = Color::black();
  double fontSize_ = 13;
  TextAlignment alignment_ = TextAlignment::Left;
  bool editable_ = true;
  bool selectable_ = true;
  bool bordered_ = true;
  bool drawsBackground_ = true;
  bool wraps_ = false;
};

// A field the person types into (the text fields above are labels on the real desktop).
class TextInputField : public TextField {
 public:
  using TextField::TextField;
  // Called after each edit by the person (not after setStringValue).
  void setTextDidChange(std::function<void()> handler) { textDidChange_ = std::move(handler); }
  // The person's edit: the new text, then the change handler (the backend calls it; tests may).
  void userEdited(std::string text);

 private:
  std::function<void()> textDidChange_;
};

// An image from a file, scaled proportionally into the view (up or down).
class ImageView : public View {
 public:
  explicit ImageView(Rect frame = Rect(), std::string imagePath = std::string())
      : View(frame), imagePath_(std::move(imagePath)) {}
  const std::string& imagePath() const { return imagePath_; }
  void setImagePath(std::string path);

 private:
  std::string imagePath_;
};

// A push button showing its title (a TextField's text, colour and size): a click (pressed
// and released over it) runs its action while it is enabled. The real backend turns a
// click of its widget into performClick on the main loop; a bordered button is drawn with
// a bezel, a borderless one flat.
class Button : public TextField {
 public:
  explicit Button(Rect frame = Rect(), std::string title = std::string()) : TextField(frame) {
    setStringValue(std::move(title));
    setEditable(false);
    setBordered(false);
  }
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  // Runs the action (a click); false (nothing done) while disabled or without an action.
  bool performClick();
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  // The accessibility identifier tests and assistive tools find the button by.
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }

 private:
  std::function<void()> action_;
  std::string identifier_;
  bool enabled_ = true;
};

// A horizontal bar filled in proportion to its value between its minimum and maximum
// (0 and 100 unless set): how far a long task has come. The value is kept within the range.
class ProgressIndicator : public View {
 public:
  using View::View;
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  void setRange(double min, double max);
  double doubleValue() const { return value_; }
  void setDoubleValue(double value);
  void incrementBy(double delta) { setDoubleValue(value_ + delta); }
  // The filled share of the bar, 0 to 1.
  double fraction() const { return max_ > min_ ? (value_ - min_) / (max_ - min_) : 0; }

 private:
  double min_ = 0;
  double max_ = 100;
  double value_ = 0;
};

enum class DragPhase { Began, Changed, Ended };

// An image the user drags with the pointer (a pan gesture): the handler hears each phase
// with the pointer's location in its window's coordinates (origin at the bottom left).
class DragHandle : public ImageView {
 public:
  using Handler = std::function<void(DragPhase, Point locationInWindow)>;
  using ImageView::ImageView;
  void setDragHandler(Handler handler) { handler_ = std::move(handler); }
  // One step of a drag, as the pointer makes it.
  void drag(DragPhase phase, Point locationInWindow);

 private:
  Handler handler_;
};

// Shows part of a taller document view and scrolls it up and down (a clip view with a
// vertical scroller). The document is the scroll view's only subview; its height sets how
// far it scrolls. Offsets are the desktop's non-flipped ones: the distance from the
// document's bottom to the visible part's bottom, from 0 (the document's end) to
// maxVerticalOffset() (its top). Every offset is kept within that range.
class ScrollView : public View {
 public:
  // How the scroller's knob is drawn; a width of 0 leaves it to the backend's theme.
  struct KnobStyle {
    double width = 0;  // centred across the scroller
    Color color = Color::clear();
    double cornerRadius = 0;
    bool operator==(const KnobStyle&) const = default;
  };

  using View::View;
  void setDocumentView(std::shared_ptr<View> document);
  const std::shared_ptr<View>& documentView() const { return document_; }
  double verticalOffset() const { return clamped(offset_); }
  double maxVerticalOffset() const;
  // The part of the document that shows, in the document's coordinates.
  Rect documentVisibleRect() const;
  // Moves the visible part; kept within 0 and the maximum.
  void scrollToOffset(double offset);
  // The person scrolled (wheel, scroller): moves without telling the backend back.
  void userScrolled(double offset);

  // The scroller shows (alpha 1) or not (alpha 0); the document scrolls either way.
  bool scrollerShown() const { return scrollerShown_; }
  void setScrollerShown(bool shown);
  const KnobStyle& knobStyle() const { return knob_; }
  void setKnobStyle(KnobStyle knob);

 private:
  double clamped(double offset) const;
  std::shared_ptr<View> document_;
  double offset_ = 0;
  bool scrollerShown_ = true;
  KnobStyle knob_;
};

}  // namespace hv
