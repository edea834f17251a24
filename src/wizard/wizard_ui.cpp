// The calibration wizard's window: steps, controls, the live preview, the save, and the
// separate native window.
#include "wizard/wizard_ui.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <limits>

#include "config/config.h"
#include "platform/gui_window.h"
#include "util/log.h"
#include "util/text.h"

namespace ostrel::wizard {
namespace {

constexpr std::string_view kWizardLog = "ostrel_runtime::wizard";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
const ImVec4 kRed{1.0f, 0.0f, 0.0f, 1.0f};

GuiItemRecorder& recorder() {
  static GuiItemRecorder r;
  return r;
}

struct AddKind {
  const char* label;
  SurfaceRole role;
};
constexpr std::array<AddKind, 6> kKinds{{{"Left Wall", SurfaceRole::LeftWall},
                                         {"Front Wall", SurfaceRole::FrontWall},
                                         {"Right Wall", SurfaceRole::RightWall},
                                         {"Floor", SurfaceRole::Floor},
                                         {"Ceiling", SurfaceRole::Ceiling},
                                         {"Custom", SurfaceRole::Custom}}};

constexpr std::array<ImU32, 6> kPalette{IM_COL32(255, 80, 80, 255),  IM_COL32(80, 255, 80, 255),
                                        IM_COL32(80, 80, 255, 255),  IM_COL32(255, 255, 80, 255),
                                        IM_COL32(80, 255, 255, 255), IM_COL32(255, 80, 255, 255)};

// The requests of one frame of the surfaces step; a later writer replaces an earlier one.
struct SurfaceRequests {
  std::optional<std::size_t> recompute;
  std::optional<std::size_t> floor_canvas;
  std::optional<std::size_t> remove;
};

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return b > kU32Max - a ? kU32Max : a + b; }

// ---- Widgets ----------------------------------------------------------------------------------

bool button(const char* label) {
  const bool clicked = ImGui::Button(label);
  note_gui_item(label);
  return clicked;
}

void label(const char* text) { ImGui::TextUnformatted(text); }

void heading(const char* text) {
  ImGui::SetWindowFontScale(1.3f);
  ImGui::TextUnformatted(text);
  ImGui::SetWindowFontScale(1.0f);
}

void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

// A single-line text field on a std::string; true in the frame its text changes.
bool text_field(const char* caption, const char* id, std::string& text, ImGuiInputTextFlags flags = 0,
                const char* hint = nullptr) {
  flags |= ImGuiInputTextFlags_CallbackResize;
  const bool changed =
      hint ? ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1, flags, grow_string, &text)
           : ImGui::InputText(id, text.data(), text.capacity() + 1, flags, grow_string, &text);
  note_gui_item(caption);
  return changed;
}

// "Label:" and a float drag value in one row; true when the value changed this frame.
bool drag_float_row(const char* caption, float& value, float speed, float lo, float hi, const char* format) {
  label(caption);
  ImGui::SameLine();
  ImGui::PushID(caption);
  ImGui::SetNextItemWidth(140.0f);
  const bool changed =
      ImGui::DragFloat("##value", &value, speed, lo, hi, format, ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopID();
  note_gui_item(caption);
  return changed;
}

bool drag_u32(const char* caption, const char* id, std::uint32_t& value, float speed, std::uint32_t lo,
              std::uint32_t hi, const char* format) {
  ImGui::SetNextItemWidth(110.0f);
  const bool changed =
      ImGui::DragScalar(id, ImGuiDataType_U32, &value, speed, &lo, &hi, format, ImGuiSliderFlags_AlwaysClamp);
  note_gui_item(caption);
  return changed;
}

// A scrolling area at most `max_height` points high that shrinks to its content (measured in
// the frame before).
bool begin_scroll_area(const char* id, float max_height) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(id);
  const float content = storage->GetFloat(key, max_height);
  return ImGui::BeginChild(id, ImVec2(0.0f, std::min(max_height, std::max(content, 1.0f))), false);
}
void end_scroll_area(const char* id) {
  const float content = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y;
  ImGui::EndChild();
  ImGui::GetStateStorage()->SetFloat(ImGui::GetID(id), content);
}

// ---- Surfaces step ----------------------------------------------------------------------------

void surface_group_row_ui(WizardSurface& s, std::size_t index, SurfaceRequests& req, bool& preview) {
  label("Mosaic group:");
  ImGui::SameLine();
  std::string text = s.mosaic_group.value_or("main");
  ImGui::SetNextItemWidth(140.0f);
  if (text_field("Mosaic group:", "##group", text)) {
    const std::string trimmed(trim_unicode(text));
    if (trimmed.empty() || trimmed == "main")
      s.mosaic_group.reset();
    else
      s.mosaic_group = trimmed;
    preview = true;
  }
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("Wizard grouping only. Viewports stay in absolute Windows virtual-desktop pixels.");
  if (s.role == SurfaceRole::Floor || s.role == SurfaceRole::Ceiling) {
    ImGui::SameLine();
    if (button("Place on floor canvas")) {
      req.floor_canvas = index;
      preview = true;
    }
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip(
          "Moves this surface to a secondary canvas immediately to the right of the wall mosaic.");
  }
}

// One optional placement parameter: the working copy starts from the stored value or the default
// shown; only a change stores it, except for custom surfaces, which store every frame.
bool placement_row(const char* caption, std::optional<float>& field, float shown_default, float lo, float hi,
                   float speed, const char* format, bool always_store) {
  float work = field.value_or(shown_default);
  const bool changed = drag_float_row(caption, work, speed, lo, hi, format);
  if (changed || always_store) field = work;
  return changed;
}

void surface_editor_ui(std::vector<WizardSurface>& surfaces, std::size_t i, std::size_t count_at_start,
                       SurfaceRequests& req, bool& preview) {
  WizardSurface& s = surfaces[i];
  if (ImGui::Checkbox("Enabled", &s.enabled)) preview = true;
  note_gui_item("Enabled");
  surface_group_row_ui(s, i, req, preview);

  bool geometry = false;
  geometry |= drag_float_row("Width (m):", s.screen_width_m, 0.01f, 0.1f, 20.0f, "%.2f");
  const bool flat = s.role == SurfaceRole::Floor || s.role == SurfaceRole::Ceiling;
  geometry |=
      drag_float_row(flat ? "Depth (m):" : "Height (m):", s.screen_height_m, 0.01f, 0.1f, 20.0f, "%.2f");
  constexpr float kFree = FLT_MAX;
  switch (s.role) {
    case SurfaceRole::FrontWall:
      geometry |= placement_row("Eye-to-wall (m):", s.eye_to_wall_distance_m, s.screen_width_m * 0.5f, 0.1f,
                                20.0f, 0.01f, "%.2f", false);
      break;
    case SurfaceRole::LeftWall:
    case SurfaceRole::RightWall:
      geometry |= placement_row("Angle:", s.angle_preset, 90.0f, 30.0f, 180.0f, 1.0f, "%.0f°", false);
      break;
    case SurfaceRole::Floor:
      geometry |= placement_row("Eye-to-floor distance (m):", s.height_offset_m, 1.2f, 0.1f, 10.0f, 0.01f,
                                "%.2f", false);
      break;
    case SurfaceRole::Ceiling:
      geometry |= placement_row("Eye-to-ceiling distance (m):", s.height_offset_m, 1.5f, 0.1f, 10.0f, 0.01f,
                                "%.2f", false);
      break;
    case SurfaceRole::Custom:
      geometry |= placement_row("Yaw:", s.custom_yaw, 0.0f, -kFree, kFree, 1.0f, "%.1f°", true);
      geometry |= placement_row("Pitch:", s.custom_pitch, 0.0f, -kFree, kFree, 1.0f, "%.1f°", true);
      geometry |= placement_row("Distance (m):", s.custom_distance_m, 2.0f, 0.1f, 20.0f, 0.01f, "%.2f", true);
      break;
  }
  if (geometry) {
    req.recompute = i;
    preview = true;
  }
  if (count_at_start >= 2 && button("Remove Surface")) {
    req.remove = i;
    preview = true;
  }
}

void add_surface_row_ui(WizardApp& app, bool& preview) {
  label("Add");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(140.0f);
  if (app.add_kind >= kKinds.size()) app.add_kind = 1;
  if (ImGui::BeginCombo("##add_kind", kKinds[app.add_kind].label)) {
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      if (ImGui::Selectable(kKinds[k].label, k == app.add_kind)) app.add_kind = k;
      note_gui_item(kKinds[k].label);
    }
    ImGui::EndCombo();
  }
  note_gui_item("Add");
  ImGui::SameLine();
  if (button("Add Surface")) {
    add_wizard_surface(app.state, kKinds[app.add_kind].role);
    preview = true;
  }
}

void surfaces_step_ui(WizardApp& app, bool& preview) {
  heading("Step 2: Surfaces (3D Geometry)");
  label("Define the physical screens in your room.");
  space(10.0f);
  WizardState& st = app.state;
  const std::size_t n = st.surfaces.size();
  SurfaceRequests req;
  if (begin_scroll_area("surfaces", 400.0f)) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string head = fmt::format("{} — {}", i + 1, wizard_role_label(st.surfaces[i].role));
      const bool open = ImGui::CollapsingHeader(
          head.c_str(), st.selected_surface == i ? ImGuiTreeNodeFlags_DefaultOpen : ImGuiTreeNodeFlags_None);
      note_gui_item(head);
      if (!open) continue;
      ImGui::PushID(static_cast<int>(i));
      surface_editor_ui(st.surfaces, i, n, req, preview);
      ImGui::PopID();
    }
  }
  end_scroll_area("surfaces");
  if (req.recompute && *req.recompute < st.surfaces.size())
    compute_surface_corners(st.surfaces, *req.recompute);
  if (req.floor_canvas && *req.floor_canvas < st.surfaces.size())
    place_on_floor_canvas(st, *req.floor_canvas);
  if (req.remove && st.surfaces.size() >= 2 && *req.remove < st.surfaces.size()) {
    st.surfaces.erase(st.surfaces.begin() + static_cast<std::ptrdiff_t>(*req.remove));
    st.selected_surface.reset();
  }
  ImGui::Separator();
  add_surface_row_ui(app, preview);
}

// ---- Mosaic step ------------------------------------------------------------------------------

void mosaic_size_row_ui(WizardState& st, bool& preview) {
  label("Mosaic:");
  ImGui::SameLine();
  bool changed = drag_u32("Mosaic width", "##mosaic_w", st.mosaic_width, 1.0f, 320, 15360, "%u px W");
  ImGui::SameLine();
  changed |= drag_u32("Mosaic height", "##mosaic_h", st.mosaic_height, 1.0f, 240, 4320, "%u px H");
  if (changed) {
    redistribute_viewports(st);
    preview = true;
    return;
  }
  ImGui::SameLine();
  if (button("Redistribute")) {
    redistribute_viewports(st);
    preview = true;
  }
}

void mosaic_step_ui(WizardApp& app, bool& preview) {
  WizardState& st = app.state;
  heading("Step 1: Mosaic Resolution");
  label("Set the total resolution of your combined displays.");
  space(10.0f);
  label("Profile Name:");
  ImGui::SameLine();
  text_field("Profile Name:", "##profile_name", st.name);
  ImGui::Separator();
  label("Setup password");
  ImGui::TextDisabled(
      "Used by the dashboard Setup button. Leave both fields blank to keep the current password.");
  label("New password:");
  ImGui::SameLine();
  text_field("New password:", "##new_password", st.new_password, ImGuiInputTextFlags_Password,
             "Leave blank to keep current");
  label("Confirm:");
  ImGui::SameLine();
  text_field("Confirm:", "##confirm_password", st.confirm_password, ImGuiInputTextFlags_Password,
             "Repeat new password");
  space(10.0f);
  mosaic_size_row_ui(st, preview);
}

// ---- Viewport step ----------------------------------------------------------------------------

bool viewport_row_ui(ViewportRect& r, std::size_t index) {
  bool changed = false;
  const auto pair = [&](const char* caption, const char* id, std::uint32_t& v, std::uint32_t lo,
                        std::uint32_t hi) {
    label(caption);
    ImGui::SameLine();
    changed |= drag_u32(fmt::format("{} {}", index + 1, caption).c_str(), id, v, 1.0f, lo, hi, "%u");
    ImGui::SameLine();
  };
  pair("X:", "##x", r.x, 0, kU32Max);
  pair("Y:", "##y", r.y, 0, kU32Max);
  pair("W:", "##w", r.w, 1, 7680);
  pair("H:", "##h", r.h, 1, 4320);
  ImGui::NewLine();
  return changed;
}

ImU32 scaled_alpha(ImU32 c, float f) {
  ImVec4 v = ImGui::ColorConvertU32ToFloat4(c);
  return ImGui::ColorConvertFloat4ToU32(ImVec4(v.x * f, v.y * f, v.z * f, v.w * f));
}

void centred_label(ImDrawList* dl, ImVec2 centre, std::string_view text) {
  const float size = 12.0f;
  const ImVec2 ts =
      ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  dl->AddText(ImGui::GetFont(), size, ImVec2(centre.x - ts.x * 0.5f, centre.y - ts.y * 0.5f), IM_COL32_WHITE,
              text.data(), text.data() + text.size());
}

void surface_rect(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 colour, float fill, std::string_view text) {
  dl->AddRectFilled(a, b, scaled_alpha(colour, fill));
  dl->AddRect(a, b, colour, 0.0f, 0, 2.0f);
  centred_label(dl, ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), text);
}

void viewport_layout_preview_ui(const WizardState& st) {
  const float W = static_cast<float>(st.mosaic_width), H = static_cast<float>(st.mosaic_height);
  if (st.mosaic_width == 0 || st.mosaic_height == 0) return;
  const float pw = std::min(ImGui::GetContentRegionAvail().x, 500.0f);
  const float ph = pw * H / W;
  const ImVec2 o = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(pw, ph));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(o, ImVec2(o.x + pw, o.y + ph), IM_COL32(30, 30, 30, 255));
  for (std::size_t i = 0; i < st.surfaces.size(); ++i) {
    const ViewportRect& v = st.surfaces[i].viewport_rect;
    const ImVec2 a(o.x + static_cast<float>(v.x) * pw / W, o.y + static_cast<float>(v.y) * ph / H);
    const ImVec2 b(a.x + static_cast<float>(v.w) * pw / W, a.y + static_cast<float>(v.h) * ph / H);
    surface_rect(dl, a, b, kPalette[i % 6], 0.5f, wizard_role_label(st.surfaces[i].role));
  }
  const std::vector<std::string> groups = wizard_canvas_groups(st);
  if (groups.size() <= 1) return;
  space(12.0f);
  label("Grouped canvas previews");
  for (const std::string& g : groups) {
    const auto canvas = wizard_group_canvas(st, g);
    if (!canvas) continue;
    const std::string caption = group_canvas_label(g, *canvas);
    label(caption.c_str());
    note_gui_item(caption);
    const float cw = static_cast<float>(canvas->width), chh = static_cast<float>(canvas->height);
    const float ch = std::clamp(pw * chh / cw, 80.0f, 260.0f);
    const ImVec2 go = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(pw, ch));
    dl->AddRectFilled(go, ImVec2(go.x + pw, go.y + ch), IM_COL32(24, 24, 24, 255));
    for (std::size_t i = 0; i < st.surfaces.size(); ++i) {
      const WizardSurface& s = st.surfaces[i];
      const std::string own = normalized_mosaic_group(s.mosaic_group).value_or("main");
      if (own != g) continue;
      const ViewportRect& v = s.viewport_rect;
      const float dx = v.x > canvas->x ? static_cast<float>(v.x - canvas->x) : 0.0f;
      const float dy = v.y > canvas->y ? static_cast<float>(v.y - canvas->y) : 0.0f;
      const ImVec2 a(go.x + dx * pw / cw, go.y + dy * ch / chh);
      const ImVec2 b(a.x + static_cast<float>(v.w) * pw / cw, a.y + static_cast<float>(v.h) * ch / chh);
      surface_rect(dl, a, b, kPalette[i % 6], 0.55f, wizard_role_label(s.role));
    }
  }
}

void viewport_step_ui(WizardApp& app, bool& preview) {
  WizardState& st = app.state;
  heading("Step 3: Viewport Mapping");
  label("Map each surface to a region on the Mosaic display.");
  space(10.0f);
  bool changed = false;
  if (begin_scroll_area("viewports", 200.0f)) {
    for (std::size_t i = 0; i < st.surfaces.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      label(fmt::format("{} — {}", i + 1, wizard_role_label(st.surfaces[i].role)).c_str());
      changed |= viewport_row_ui(st.surfaces[i].viewport_rect, i);
      ImGui::Separator();
      ImGui::PopID();
    }
  }
  end_scroll_area("viewports");
  if (changed) preview = true;
  heading("Viewport Layout Preview");
  viewport_layout_preview_ui(st);
}

// ---- Preview and save -------------------------------------------------------------------------

void send_wizard_preview(WizardApp& app) {
  if (!app.command_tx) return;
  profile::RoomProfile p = build_profile_from_wizard(app.state);
  profile::record_projection_mapping(p, "wizard_preview_apply", 0.0f, std::nullopt);
  (void)(*app.command_tx)(std::move(p));  // a runtime that is gone drops the preview
}

void finish(WizardApp& app, std::optional<WizardOutcome> outcome) {
  (void)app.result_tx.send(std::move(outcome));  // a host that is gone is ignored
  if (app.close_on_finish) app.close_requested = true;
}

void error_line(const WizardState& st, float after) {
  if (!st.error_message) return;
  ImGui::PushStyleColor(ImGuiCol_Text, kRed);
  ImGui::TextWrapped("%s", st.error_message->c_str());
  ImGui::PopStyleColor();
  space(after);
}

void preview_and_save_step_ui(WizardApp& app) {
  heading("Step 4: Preview & Save");
  label("Look at the main window to see the live test pattern.");
  space(10.0f);
  error_line(app.state, 10.0f);
  if (button("Save Profile")) save_wizard_profile(app);
  ImGui::SameLine();
  if (button("Cancel")) cancel_wizard(app);
}

}  // namespace

// ---- Public -----------------------------------------------------------------------------------

void set_gui_item_recorder(GuiItemRecorder r) { recorder() = std::move(r); }

void note_gui_item(std::string_view label) {
  if (!recorder()) return;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  recorder()(label, a.x, a.y, b.x, b.y);
}

std::string_view wizard_role_label(SurfaceRole role) {
  for (const AddKind& k : kKinds)
    if (k.role == role) return k.label;
  return "Custom";
}

bool in_main_group(const WizardSurface& s) { return !normalized_mosaic_group(s.mosaic_group).has_value(); }

expected<std::optional<std::string>, std::string> resolve_setup_password(const WizardState& st) {
  const std::string_view fresh = trim_unicode(st.new_password);
  const std::string_view confirm = trim_unicode(st.confirm_password);
  if (fresh.empty() && confirm.empty()) return st.setup_password_hash;
  if (fresh.size() < 4) return unexpected(std::string("Setup password must be at least 4 characters."));
  if (fresh != confirm) return unexpected(std::string("Setup password confirmation does not match."));
  return std::optional<std::string>(config::hash_setup_password(fresh));
}

void redistribute_viewports(WizardState& st) {
  const auto n = static_cast<std::uint32_t>(std::ranges::count_if(st.surfaces, in_main_group));
  if (n > 0) {
    const std::uint32_t v = st.mosaic_width / n;
    std::uint32_t k = 0;
    for (WizardSurface& s : st.surfaces)
      if (in_main_group(s)) s.viewport_rect = {k++ * v, 0, v, st.mosaic_height};
  }
  for (std::size_t i = 0; i < st.surfaces.size(); ++i) compute_surface_corners(st.surfaces, i);
}

void place_on_floor_canvas(WizardState& st, std::size_t q) {
  std::optional<std::uint32_t> right;
  for (std::size_t i = 0; i < st.surfaces.size(); ++i) {
    if (i == q || !in_main_group(st.surfaces[i])) continue;
    const ViewportRect& v = st.surfaces[i].viewport_rect;
    right = std::max(right.value_or(0), sat_add(v.x, v.w));
  }
  const std::uint32_t a = right.value_or(st.mosaic_width);
  WizardSurface& s = st.surfaces[q];
  const std::uint32_t w = std::max<std::uint32_t>(s.viewport_rect.w, 1920);
  const std::uint32_t h = std::min<std::uint32_t>(std::max<std::uint32_t>(s.viewport_rect.h, 1080), 4320);
  st.mosaic_width = std::max(st.mosaic_width, sat_add(a, w));
  st.mosaic_height = std::max(st.mosaic_height, h);
  s.mosaic_group = "floor";
  s.viewport_rect = {a, 0, w, h};
  compute_surface_corners(st.surfaces, q);
}

std::vector<std::string> wizard_canvas_groups(const WizardState& st) {
  std::vector<std::string> groups;
  for (const WizardSurface& s : st.surfaces)
    groups.push_back(normalized_mosaic_group(s.mosaic_group).value_or("main"));
  std::ranges::sort(groups);
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  if (auto it = std::ranges::find(groups, "main"); it != groups.end()) std::iter_swap(groups.begin(), it);
  return groups;
}

std::optional<GroupCanvas> wizard_group_canvas(const WizardState& st, std::string_view group) {
  bool any = false;
  std::uint32_t x0 = kU32Max, y0 = kU32Max, x1 = 0, y1 = 0;
  for (const WizardSurface& s : st.surfaces) {
    if (normalized_mosaic_group(s.mosaic_group).value_or("main") != group) continue;
    any = true;
    const ViewportRect& v = s.viewport_rect;
    x0 = std::min(x0, v.x);
    y0 = std::min(y0, v.y);
    x1 = std::max(x1, sat_add(v.x, v.w));
    y1 = std::max(y1, sat_add(v.y, v.h));
  }
  if (!any) return std::nullopt;
  if (group == "main")
    return GroupCanvas{0, 0, std::max<std::uint32_t>(st.mosaic_width, 1),
                       std::max<std::uint32_t>(st.mosaic_height, 1)};
  GroupCanvas c{x0, y0, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0};
  c.width = std::max<std::uint32_t>(c.width, 1);
  c.height = std::max<std::uint32_t>(c.height, 1);
  return c;
}

std::string group_canvas_label(std::string_view group, const GroupCanvas& c) {
  return fmt::format("{} canvas — offset {},{} size {}×{}", group, c.x, c.y, c.width, c.height);
}

void save_wizard_profile(WizardApp& app) {
  WizardState& st = app.state;
  for (std::size_t i = 0; i < st.surfaces.size(); ++i) compute_surface_corners(st.surfaces, i);
  profile::RoomProfile p = build_profile_from_wizard(st);
  auto hash = resolve_setup_password(st);
  if (!hash) {
    st.error_message = hash.error();
    return;
  }
  if (auto valid = profile::validate_profile(p); !valid) {
    st.error_message = fmt::format("Validation failed: {}", valid.error());
    return;
  }
  const std::filesystem::path path = profile::profile_file_path(app.profiles_dir, p.id);
  if (auto written = profile::write_room_profile_file(path, p); !written) {
    st.error_message = fmt::format("Save failed: {}", written.error());
    return;
  }
  profile::record_projection_mapping(p, "profile_save", 0.0f, path);
  log::info(kWizardLog, "Profile saved: {}", path.string());
  profile::record_projection_mapping(p, "wizard_save_apply", 0.0f, path);
  finish(app, WizardOutcome{std::move(p), std::move(*hash)});
}

void cancel_wizard(WizardApp& app) { finish(app, std::nullopt); }

void wizard_window_ui(WizardApp& app) {
  heading(kWizardTitle);
  ImGui::Separator();
  static constexpr std::array<const char*, 4> kSteps{"1. Mosaic", "2. Surfaces", "3. Viewport",
                                                     "4. Preview & Save"};
  for (unsigned k = 0; k < kSteps.size(); ++k) {
    if (k > 0) ImGui::SameLine();
    if (ImGui::Selectable(kSteps[k], app.step == k, 0, ImGui::CalcTextSize(kSteps[k]))) app.step = k;
    note_gui_item(kSteps[k]);
  }
  ImGui::Separator();

  bool preview = false;
  if (app.step == 3) {
    preview_and_save_step_ui(app);
  } else {
    error_line(app.state, 8.0f);
    switch (app.step) {
      case 0:
        mosaic_step_ui(app, preview);
        break;
      case 1:
        surfaces_step_ui(app, preview);
        break;
      default:
        viewport_step_ui(app, preview);
        break;
    }
  }
  if (preview) send_wizard_preview(app);
  ImGui::Separator();

  bool any = false;
  if (app.step > 0) {
    any = true;
    if (button("Back")) --app.step;
  }
  if (app.step < 3) {
    if (any) ImGui::SameLine();
    if (button("Next")) {
      if (app.step == 0) {
        auto resolved = resolve_setup_password(app.state);
        if (!resolved) {
          app.state.error_message = resolved.error();
        } else {
          app.state.error_message.reset();
          app.step = 1;
        }
      } else {
        ++app.step;
      }
    }
  }
}

std::array<float, 4> wizard_overlay_window(WizardApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + 72.0f, vp->WorkPos.y + 48.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(680.0f, 760.0f), ImGuiCond_FirstUseEver);
  ImGui::Begin(kWizardTitle, nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  wizard_window_ui(app);
  const ImVec2 a = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  ImGui::End();
  return {a.x, a.y, a.x + size.x, a.y + size.y};
}

std::pair<WizardApp, WizardResultChannel::Receiver> create_wizard_app(
    std::uint32_t mosaic_width, std::uint32_t mosaic_height, std::filesystem::path profiles_dir,
    const std::optional<profile::RoomProfile>& profile, std::optional<std::string> setup_password_hash,
    std::optional<WizardPreviewSender> command_tx, bool close_on_finish) {
  auto [tx, rx] = WizardResultChannel::create();
  WizardApp app;
  app.state = profile ? wizard_state_from_profile(*profile, mosaic_width, mosaic_height)
                      : default_wizard_state(mosaic_width, mosaic_height);
  app.state.setup_password_hash = std::move(setup_password_hash);
  app.result_tx = std::move(tx);
  app.command_tx = std::move(command_tx);
  app.profiles_dir = std::move(profiles_dir);
  app.close_on_finish = close_on_finish;
  return {std::move(app), std::move(rx)};
}

expected<std::optional<WizardOutcome>, std::string> launch_wizard_window(
    std::uint32_t mosaic_width, std::uint32_t mosaic_height, const std::filesystem::path& profiles_dir,
    const std::optional<profile::RoomProfile>& profile, const std::optional<std::string>& setup_password_hash,
    std::optional<WizardPreviewSender> command_tx) {
  auto [app, results] = create_wizard_app(mosaic_width, mosaic_height, profiles_dir, profile,
                                          setup_password_hash, std::move(command_tx), true);
  std::optional<WizardApp> open(std::move(app));
  const platform::GuiWindowOptions options{kWizardTitle, "Ostrel Wizard", 600, 700};
  auto ran = platform::run_gui_window(options, [&] {
    wizard_window_ui(*open);
    return !open->close_requested;
  });
  open.reset();  // the sender goes with the wizard
  if (!ran) {
    std::string text = fmt::format("Calibration wizard window failed to launch: {}", ran.error());
    log::error(kWizardLog, "{}", text);
    return unexpected(std::move(text));
  }
  if (auto first = results.try_recv(); first && *first) return std::move(*first);
  return std::optional<WizardOutcome>{};
}

}  // namespace ostrel::wizard
