#pragma once
// The title menu and the settings menu: one grid of menu buttons with a help line under each,
// labelled for the menu shown (and, on the title menu, for whether a session is current:
// Play, Practice, Settings, Quit before; Resume, Leave game, Settings, Quit during), with the
// keys and items of both menus. Application thread.

#include <array>
#include <memory>
#include <optional>

#include "cmd/quadrel/quit_confirm.h"
#include "cmd/quadrel/title.h"
#include "toolkit/box.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

// Buttons of the grid; the settings menu shows three of them.
inline constexpr int kMenuItems = 4;

class TitleMenu : public TitleScreen {
 public:
  // Builds the buttons, help lines, grid and frame (the backdrop must exist).
  explicit TitleMenu(Gui& gui);

  // Shows the title menu or the settings menu at its first item.
  void ShowTitleMenu();
  void ShowSettingsMenu();

  // Items of the menu shown now.
  int Items() const;

  void Update(int selected) override;
  void Select(int selected) override;
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev) override;

  // Its widgets: the frame is the root whenever the title is shown or opened; tests look at
  // the rest.
  const std::shared_ptr<toolkit::Button>& Button(std::size_t i) const { return buttons_[i]; }
  const std::shared_ptr<toolkit::TextView>& HelpLine(std::size_t i) const { return help_[i]; }
  const std::shared_ptr<toolkit::Grid>& Grid() const { return grid_; }
  const std::shared_ptr<toolkit::Grid>& Frame() const { return frame_; }
  QuitConfirm& Quit() { return *quit_; }

 private:
  void SelectOnTitle(int selected);
  void SelectOnSettings(int selected);

  Gui& gui_;
  std::unique_ptr<QuitConfirm> quit_;  // Escape before any game: asks first
  std::array<std::shared_ptr<toolkit::Button>, kMenuItems> buttons_;
  std::array<std::shared_ptr<toolkit::TextView>, kMenuItems> help_;
  std::shared_ptr<toolkit::Box> filler_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
};

}  // namespace quadrel::client
