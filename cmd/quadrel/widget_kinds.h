#pragma once
// The widget kinds the client's screens are built from, each with the settings every screen
// uses for it, and the small grids that centre a title screen or pair its labels and buttons.

#include <memory>
#include <string>
#include <string_view>

#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/input_field.h"
#include "toolkit/primitive.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

// Playfields: colour tags on; no scrolling, no wrapping; left-aligned.
std::shared_ptr<toolkit::TextView> MatrixView();
// The message view: scrolling and word wrapping; colour tags off.
std::shared_ptr<toolkit::TextView> LogView();
// The toolkit's defaults; CentredText centred.
std::shared_ptr<toolkit::TextView> PlainText(std::string_view text = {});
std::shared_ptr<toolkit::TextView> CentredText(std::string_view text = {});
// Centred, no wrapping, colour tags off.
std::shared_ptr<toolkit::TextView> Caption(std::string_view text);
// Plain text with colour tags on.
std::shared_ptr<toolkit::TextView> ListView();
// White label, white background while focused.
std::shared_ptr<toolkit::Button> MenuButton(std::string label = {});
// White field text; width 0 takes the whole cell.
std::shared_ptr<toolkit::InputField> FormField(int width);

// inner in the middle of columns -1, 80, -1 and rows -1, 24, -1.
std::shared_ptr<toolkit::Grid> Centred(const std::shared_ptr<toolkit::Grid>& inner);
// Label and field, each half of the row.
std::shared_ptr<toolkit::Grid> LabelRow(std::string_view label, const toolkit::PrimitivePtr& field);
// Columns -1, 10, 1, 10, -1 with the two buttons in columns 1 and 3.
std::shared_ptr<toolkit::Grid> ButtonPair(const toolkit::PrimitivePtr& left,
                                          const toolkit::PrimitivePtr& right);

}  // namespace quadrel::client
