// What a window is made from: the configured window "main", or the options a
// page passes to the window-creation command.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_config.h"
#include "result.h"

struct WindowOptions {
  std::string label;
  std::string url;  // page-relative or absolute; must land on the app origin
  std::string title;
  int width = 800;
  int height = 600;
  int minWidth = 0;
  int minHeight = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool alwaysOnTop = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool skipTaskbar = false;
  bool focus = true;
  bool visible = true;

  static WindowOptions fromConfig(const kavelt::config::WindowConfig& config);
  // The `options` object of the window-creation command.
  static kavelt::Result<WindowOptions> fromJson(const nlohmann::json& options);
};

// Labels name windows in events and in the capability: keep them to a plain
// alphabet so they can never be confused or smuggle separators.
bool isValidLabel(const std::string& label);
