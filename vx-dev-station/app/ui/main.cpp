// vx-dev-station: the station window. No arguments; VX_LOG sets the log filter and NO_COLOR
// turns the console colours off.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "core/frame_stats.hpp"
#include "core/repaint.hpp"
#include "core/station_app.hpp"
#include "ui/fonts.hpp"
#include "ui/station_window.hpp"
#include "vx/base/log.hpp"
#include "vx/base/log_buffer.hpp"
#include "vx/base/no_core_dumps.hpp"

namespace {

constexpr const char* kTitle = "Pelmark \xE2\x80\x94 from files";
constexpr int kWidth = 1280;
constexpr int kHeight = 860;
// Frames are paced even when repaints are asked for at once (no vsync under a virtual display).
constexpr auto kMinFrameInterval = std::chrono::milliseconds(16);

// Ctrl-C in the console, or SIGTERM from a service manager, closes the window as its close
// button does: the card threads stop and the program ends with status 0.
std::atomic<bool> close_requested{false};
extern "C" void request_close(int /*signal*/) { close_requested.store(true); }

std::string glfw_error_text() {
  const char* description = nullptr;
  const int code = glfwGetError(&description);
  return fmt::format("{{ code: {:#x}, description: \"{}\" }}", code, description ? description : "unknown");
}

void install_logging(const std::shared_ptr<vx::log::LogBuffer>& buffer) {
  vx::log::PipelineOptions options;
  options.filter = vx::log::Filter::from_environment();
  options.console = stdout;
  options.color = vx::log::color_from_environment();
  options.hooks.push_back(vx::log::capture_into(buffer));
  vx::log::install(std::move(options));
}

int fail(std::string_view what) {
  std::fprintf(stderr, "Error: %.*s(%s)\n", static_cast<int>(what.size()), what.data(), glfw_error_text().c_str());
  return 1;
}

}  // namespace

int main() {
  (void)vx::disable_core_dumps();  // the keys it holds stay out of core files
  std::signal(SIGINT, request_close);
  std::signal(SIGTERM, request_close);
  auto log_buffer = std::make_shared<vx::log::LogBuffer>();
  install_logging(log_buffer);

  if (glfwInit() == GLFW_FALSE) return fail("Glfw");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, kTitle, nullptr, nullptr);
  if (window == nullptr) {
    const int status = fail("WindowCreation");
    glfwTerminate();
    return status;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // closing the window saves nothing
  ImGui::StyleColorsDark();
  vx::app::ui::load_fonts();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  {
    vx::app::StationApp app(log_buffer);
    vx::app::RepaintSchedule repaint;
    vx::app::FrameStats frame_stats;
    auto last_frame = std::chrono::steady_clock::now();
    std::chrono::milliseconds wait{0};
    while (glfwWindowShouldClose(window) == GLFW_FALSE && !close_requested.load()) {
      if (wait.count() > 0) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
      } else {
        glfwPollEvents();
      }
      last_frame = std::chrono::steady_clock::now();

      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      vx::app::update_frame(app, repaint);
      vx::app::ui::draw_station(app, repaint);
      ImGui::Render();
      int width = 0;
      int height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      glViewport(0, 0, width, height);
      glClearColor(0.08F, 0.08F, 0.09F, 1.0F);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
      if (auto summary = frame_stats.add(last_frame, std::chrono::steady_clock::now() - last_frame)) {
        vx::log::debug("vx_dev_station::app::frames", "{}", *summary);
      }

      // Input needs a few frames to settle (hover, clicks, typing) before the window can idle.
      const ImGuiIO& io = ImGui::GetIO();
      if (ImGui::IsAnyItemActive() || io.MouseDelta.x != 0 || io.MouseDelta.y != 0 || io.InputQueueCharacters.Size > 0) {
        repaint.request_now();
      }
      const auto asked = repaint.take().value_or(vx::app::kIdleRepaint);
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_frame);
      wait = std::max(asked, kMinFrameInterval - spent);
    }
  }  // the card threads stop here; running workers are left to finish on their own

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
