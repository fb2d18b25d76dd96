/*
 * Keeps a tree of views: parents own children through shared_ptr, children point back through a
 * raw superview_ pointer, and only the root view's window_ is consulted. Each visible change calls
 * changed(), which passes the view to the current desktop backend. Controls copy their callbacks
 * and pin themselves alive before running them, so a callback may drop the control or replace
 * itself.
 */
#include "hv/view.h"

#include <algorithm>

#include "hv/desktop_backend.h"
#include "hv/window.h"

namespace hv {

Color Color::rgba(double r, double g, double b, double a) {
  auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
  return {clamp(r), clamp(g), clamp(b), clamp(a)};
}

View::~View() {
  // Clears each child's back-pointer so a child kept alive by another owner does not point at this
  // freed view.
  for (auto& child : subviews_) child->superview_ = nullptr;
}

void View::changed() { DesktopBackend::current().viewChanged(*this); }

void View::setFrame(Rect frame) {
  // An equal frame returns early, sending no change and ending the recursion; children that fill
  // the parent take its size at the origin, so a 300 by 200 frame gives them {0, 0, 300, 200}.
  if (frame == frame_) return;
  frame_ = frame;
  for (auto& child : subviews_)
    if (child->fillsParent_) child->setFrame(Rect{0, 0, frame.width, frame.height});
  changed();
}

void View::setHidden(bool hidden) {
  hidden_ = hidden;
  changed();
}

void View::setFillsParent(bool fills) {
  fillsParent_ = fills;
  // Turning filling off keeps the current frame.
  if (fills && superview_) setFrame(Rect{0, 0, superview_->frame_.width, superview_->frame_.height});
}

void View::setBackgroundColor(Color color) {
  background_ = color;
  changed();
}

void View::setCornerRadius(double radius) {
  cornerRadius_ = std::max(0.0, radius);
  changed();
}

void View::setToolTip(std::string toolTip) {
  toolTip_ = std::move(toolTip);
  changed();
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || view.get() == this) return;
  // A view has at most one superview, so it leaves any old parent before joining this one.
  if (view->superview_) view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(view);
  // The size is written straight into frame_, so the changed() on the child below is the only
  // notification.
  if (view->fillsParent_) view->frame_ = Rect{0, 0, frame_.width, frame_.height};
  view->changed();
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  auto keep = shared_from_this();  // the parent may hold the last reference
  superview_ = nullptr;
  std::erase_if(parent->subviews_, [this](const std::shared_ptr<View>& v) { return v.get() == this; });
  changed();
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return v->window_;
}

void View::display() {
  ++displayCount_;
  DesktopBackend::current().viewRedisplay(*this);
}

bool View::keyDown(const Event&) { return false; }

void TextField::setStringValue(std::string text) {
  text_ = std::move(text);
  changed();
}

void TextInputField::userEdited(std::string text) {
  // Unchanged text neither notifies nor calls the handler; the handler is copied so it may replace
  // textDidChange_ while it runs.
  if (text == stringValue()) return;
  setStringValue(std::move(text));
  if (auto handler = textDidChange_) handler();
}

void ImageView::setImagePath(std::string path) {
  imagePath_ = std::move(path);
  changed();
}

void ProgressIndicator::setRange(double min, double max) {
  min_ = min;
  // A max below min collapses the range: setRange(5, 2) gives [5, 5] and moves the value to 5.
  max_ = std::max(min, max);
  value_ = std::clamp(value_, min_, max_);
  changed();
}

void ProgressIndicator::setDoubleValue(double value) {
  // Out-of-range input is clamped, so 3 in [0, 1] keeps 1, and an unchanged result sends no
  // change.
  const double kept = std::clamp(value, min_, max_);
  if (kept == value_) return;
  value_ = kept;
  changed();
}

void TextField::setTextColor(Color color) {
  textColor_ = color;
  changed();
}

void TextField::setFontSize(double points) {
  fontSize_ = points;
  changed();
}

void TextField::setAlignment(TextAlignment alignment) {
  alignment_ = alignment;
  changed();
}

void TextField::setWraps(bool wraps) {
  wraps_ = wraps;
  changed();
}

void Button::setEnabled(bool enabled) {
  enabled_ = enabled;
  changed();
}

bool Button::performClick() {
  if (!enabled_ || !action_) return false;
  // The action may drop the button's last owner (a tab closing itself, a panel rebuilding):
  // keep it alive.
  auto keep = weak_from_this().lock();
  // Copied so the action may reset action_ while it runs.
  auto action = action_;
  action();
  return true;
}

void DragHandle::drag(DragPhase phase, Point locationInWindow) {
  if (!handler_) return;
  auto keep = weak_from_this().lock();
  Handler handler = handler_;
  handler(phase, locationInWindow);
}

void ScrollView::setDocumentView(std::shared_ptr<View> document) {
  if (document_) document_->removeFromSuperview();
  document_ = std::move(document);
  // A new document starts at the top.
  offset_ = 0;
  if (document_) addSubview(document_);
}

double ScrollView::maxVerticalOffset() const {
  // A 500-tall document in a 200-tall scroll view can scroll by 300; a shorter document gives 0.
  return document_ ? std::max(0.0, document_->frame().height - frame().height) : 0.0;
}

double ScrollView::clamped(double offset) const { return std::clamp(offset, 0.0, maxVerticalOffset()); }

Rect ScrollView::documentVisibleRect() const {
  const double width = document_ ? std::min(document_->frame().width, frame().width) : 0.0;
  const double height = document_ ? std::min(document_->frame().height, frame().height) : 0.0;
  return Rect{0, clamped(offset_), width, height};
}

void ScrollView::scrollToOffset(double offset) {
  offset_ = clamped(offset);
  changed();
}

// Records only the clamped offset; unlike scrollToOffset it sends no changed().
void ScrollView::userScrolled(double offset) { offset_ = clamped(offset); }

void ScrollView::setScrollerShown(bool shown) {
  scrollerShown_ = shown;
  changed();
}

void ScrollView::setKnobStyle(KnobStyle knob) {
  knob_ = knob;
  changed();
}

}  // namespace hv
