#pragma once
// The new-game form: the game's name and its two limits, Cancel and Start. Application
// thread.

#include <memory>
#include <optional>
#include <string_view>

#include "cmd/quadrel/title.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/input_field.h"

namespace quadrel::client {

// Items: 0 the name, 1 the player limit, 2 the speed limit, 3 Cancel, 4 Start.
class NewGameForm : public TitleScreen {
 public:
  // Builds the fields, the buttons, the grid and the frame (the backdrop must exist).
  explicit NewGameForm(Gui& gui);

  // "New Game": the defaults, the form shown at its first item.
  void Open();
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

 private:
  Gui& gui_;
  std::shared_ptr<toolkit::InputField> name_field_, player_limit_, speed_limit_;
  std::shared_ptr<toolkit::Button> cancel_, start_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
};

}  // namespace quadrel::client
