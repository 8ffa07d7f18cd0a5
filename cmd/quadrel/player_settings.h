#pragma once
// The player settings form: the player's name, Cancel and Save. "Save" changes the nickname
// (and tells a joined game), puts the name in the configuration record and writes the file.
// Application thread.

#include <memory>
#include <optional>

#include "cmd/quadrel/settings_save.h"
#include "cmd/quadrel/title.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/input_field.h"

namespace quadrel::client {

// Items: 0 the name field, 1 Cancel, 2 Save.
class PlayerSettingsForm : public TitleScreen {
 public:
  // Builds the field, the buttons, the grid and the frame (the backdrop must exist).
  explicit PlayerSettingsForm(Gui& gui);

  // From the settings menu: the form with the nickname, its field focused.
  void Open();
  // The name field takes the nickname (cursor at its end, change handler called).
  void resetPlayerSettingsForm();

  void Update(int selected) override;
  void Select(int selected) override;
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev) override;

  // Its widgets, for tests.
  const std::shared_ptr<toolkit::InputField>& NameField() const { return name_field_; }
  const std::shared_ptr<toolkit::Button>& SaveButton() const { return save_; }
  const std::shared_ptr<toolkit::Grid>& Frame() const { return frame_; }
  const SettingsSave& Saving() const { return saving_; }

 private:
  Gui& gui_;
  std::shared_ptr<toolkit::InputField> name_field_;
  std::shared_ptr<toolkit::Button> cancel_, save_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
  SettingsSave saving_;
};

}  // namespace quadrel::client
