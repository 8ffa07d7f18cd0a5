#pragma once
// The new-game form: the game's name and its two limits, Cancel and Start; and the message
// box of "Join by IP", which stands over the hidden form (its keys still act on the form,
// Escape leads back to the game list). Application thread.

#include <memory>
#include <optional>
#include <string_view>

#include "cmd/quadrel/title.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/input_field.h"
#include "toolkit/modal.h"

namespace quadrel::client {

inline constexpr std::string_view kJoinByAddressText =
    "Joining another server by IP via GUI is not yet implemented.\nPlease re-launch quadrel "
    "with the --connect argument instead.\n\nPress Escape to return.";

// Items: 0 the name, 1 the player limit, 2 the speed limit, 3 Cancel, 4 Start.
class NewGameForm : public TitleScreen {
 public:
  // Builds the fields, the buttons, the grid and the frame (the backdrop must exist).
  explicit NewGameForm(Gui& gui);

  // "New Game": the defaults, the form shown at its first item.
  void Open();
  // "Join by IP": the message box shown; the form stays current behind it.
  void OpenJoinByAddress();
  // The defaults: "quadrel", "0", "0".
  void resetNewGameInputs();

  void Update(int selected) override;
  void Select(int selected) override;
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev) override;

  // Its widgets, for tests.
  const std::shared_ptr<toolkit::InputField>& NameField() const { return name_field_; }
  const std::shared_ptr<toolkit::InputField>& PlayerLimitField() const { return player_limit_; }
  const std::shared_ptr<toolkit::InputField>& SpeedLimitField() const { return speed_limit_; }
  const std::shared_ptr<toolkit::Button>& CancelButton() const { return cancel_; }
  const std::shared_ptr<toolkit::Button>& StartButton() const { return start_; }
  const std::shared_ptr<toolkit::Grid>& Frame() const { return frame_; }
  const std::shared_ptr<toolkit::Modal>& JoinByAddressBox() const { return modal_; }

 private:
  Gui& gui_;
  std::shared_ptr<toolkit::InputField> name_field_, player_limit_, speed_limit_;
  std::shared_ptr<toolkit::Button> cancel_, start_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
  std::shared_ptr<toolkit::Modal> modal_;
};

}  // namespace quadrel::client
