/*
 * Builds a fresh widget on each call and hands it back shared, with its settings already applied.
 * ListView, CentredText and LabelRow start from PlainText, so a setting added there reaches them
 * as well.
 */
#include "cmd/quadrel/widget_kinds.h"

#include <utility>

#include "toolkit/term/color.h"

namespace quadrel::client {

using toolkit::Button;
using toolkit::Grid;
using toolkit::InputField;
using toolkit::PrimitivePtr;
using toolkit::TextView;

std::shared_ptr<TextView> MatrixView() {
  auto v = std::make_shared<TextView>();
  v->SetScrollable(false)
      .SetTextAlign(toolkit::kAlignLeft)
      .SetWrap(false)
      .SetWordWrap(false)
      .SetDynamicColors(true);
  return v;
}

// Colour tags stay off so that a message holding something like a tag is shown as written.
std::shared_ptr<TextView> LogView() {
  auto v = std::make_shared<TextView>();
  v->SetScrollable(true)
      .SetTextAlign(toolkit::kAlignLeft)
      .SetWrap(true)
      .SetWordWrap(true)
      .SetDynamicColors(false);
  return v;
}

std::shared_ptr<TextView> PlainText(std::string_view text) {
  auto v = std::make_shared<TextView>();
  v->SetText(text);
  return v;
}

std::shared_ptr<TextView> CentredText(std::string_view text) {
  auto v = PlainText(text);
  v->SetTextAlign(toolkit::kAlignCenter);
  return v;
}

std::shared_ptr<TextView> Caption(std::string_view text) {
  auto v = std::make_shared<TextView>();
  v->SetTextAlign(toolkit::kAlignCenter).SetWrap(false).SetWordWrap(false).SetDynamicColors(false);
  v->SetText(text);
  return v;
}

std::shared_ptr<TextView> ListView() {
  auto v = PlainText();
  v->SetDynamicColors(true);
  return v;
}

std::shared_ptr<Button> MenuButton(std::string label) {
  auto b = std::make_shared<Button>(std::move(label));
  b->SetLabelColor(term::kWhite).SetBackgroundColorActivated(term::kWhite);
  return b;
}

std::shared_ptr<InputField> FormField(int width) {
  auto f = std::make_shared<InputField>();
  f->SetFieldWidth(width).SetFieldTextColor(term::kWhite);
  return f;
}

std::shared_ptr<Grid> Centred(const std::shared_ptr<Grid>& inner) {
  auto frame = std::make_shared<Grid>();
  // The outer -1 tracks share what the fixed ones leave: a 120x50 screen has 20 columns on either
  // side and 13 rows above and below, an 80x24 screen none.
  frame->SetColumns({-1, 80, -1}).SetRows({-1, 24, -1});
  frame->AddItem(inner, 1, 1, 1, 1, 0, 0, true);
  return frame;
}

// No track sizes are set here, so the equal halves come from the grid's default.
std::shared_ptr<Grid> LabelRow(std::string_view label, const PrimitivePtr& field) {
  auto row = std::make_shared<Grid>();
  row->AddItem(PlainText(label), 0, 0, 1, 1, 0, 0, false);
  row->AddItem(field, 0, 1, 1, 1, 0, 0, true);
  return row;
}

std::shared_ptr<Grid> ButtonPair(const PrimitivePtr& left, const PrimitivePtr& right) {
  auto row = std::make_shared<Grid>();
  // The pair takes 10 + 1 + 10 = 21 columns, the single one being the gap; in a width of 80 the
  // other 59 go to the two outer columns.
  row->SetColumns({-1, 10, 1, 10, -1});
  row->AddItem(left, 0, 1, 1, 1, 0, 0, false);
  row->AddItem(right, 0, 3, 1, 1, 0, 0, false);
  return row;
}

}  // namespace quadrel::client
