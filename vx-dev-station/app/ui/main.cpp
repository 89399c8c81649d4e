// vx-dev-station: the station window. No arguments; VX_LOG sets the log filter. The console
// lines are coloured only on a terminal, and NO_COLOR turns the colours off there too.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "core/closing.hpp"
#include "core/frame_stats.hpp"
#include "core/repaint.hpp"
#include "core/station_app.hpp"
#include "ui/fonts.hpp"
#include "ui/station_window.hpp"
#include "vx/base/log.hpp"
#include "vx/base/log_buffer.hpp"
#include "vx/base/no_core_dumps.hpp"
#include "vx/scp03/token_keys.hpp"

namespace {

constexpr const char* kTitle = "Pelmark \xE2\x80\x94 from files";
constexpr int kWidth = 1280;
constexpr int kHeight = 860;
// Frames are paced even when repaints are asked for at once (no vsync under a virtual display).
constexpr auto kMinFrameInterval = std::chrono::milliseconds(16);

// Ctrl-C in the console, or SIGTERM from a service manager, closes the window as its close
// button does (asking first while a fob is being written); a second one closes it anyway.
std::atomic<int> close_signals{0};
extern "C" void on_close_signal(int /*signal*/) { close_signals.fetch_add(1); }

std::string glfw_error_text() {
  const char* description = nullptr;
  const int code = glfwGetError(&description);
  return fmt::format("{{ code: {:#x}, description: \"{}\" }}", code, description ? description : "unknown");
}

void install_logging(const std::shared_ptr<vx::log::LogBuffer>& buffer) {
  vx::log::PipelineOptions options;
  options.filter = vx::log::Filter::from_environment();
  options.console = stdout;
  options.color = vx::log::color_for(options.console);
  options.hooks.push_back(vx::log::capture_into(buffer));
  vx::log::install(std::move(options));
}

// Other threads wake the window with GLFW's empty event (which may be posted from any
// thread) when they sent it something. Once the window is gone a wake does nothing, and one
// in progress ends before GLFW does.
class WindowWake {
 public:
  void post() {
    std::lock_guard lock(mutex_);
    if (open_) glfwPostEmptyEvent();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
};

// Sleeps until the frame logic's next repaint (none: until input or a wake), but begins no
// frame sooner than kMinFrameInterval after the last one: a burst of wakes or input events
// costs one frame per interval, not one each.
void wait_for_next_frame(std::chrono::steady_clock::time_point last_frame, std::chrono::milliseconds asked) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const auto earliest = last_frame + kMinFrameInterval;
  // One reading of the clock for the test and the wait: read twice, a thread that loses the
  // processor between them would ask GLFW to wait a negative time (an assertion there).
  const auto now = Clock::now();
  const auto due = std::max(earliest, now + asked);
  if (due > now) {
    glfwWaitEventsTimeout(seconds(due - now));
  } else {
    glfwPollEvents();
  }
  for (auto later = Clock::now(); later < earliest; later = Clock::now()) glfwWaitEventsTimeout(seconds(earliest - later));
}

int fail(std::string_view what) {
  std::fprintf(stderr, "Error: %.*s(%s)\n", static_cast<int>(what.size()), what.data(), glfw_error_text().c_str());
  return 1;
}

}  // namespace

int main() {
  (void)vx::disable_core_dumps();  // the keys it holds stay out of core files
  std::signal(SIGINT, on_close_signal);
  std::signal(SIGTERM, on_close_signal);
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

  auto wake = std::make_shared<WindowWake>();
  {
    vx::app::StationOptions options;
    options.waker = [wake] { wake->post(); };
    // A token's PIN: VX_TOKEN_PIN when set, else the window asks for it.
    options.token_access = &vx::scp03::TokenAccess::process();
    vx::app::StationApp app(log_buffer, std::move(options));
    vx::app::RepaintSchedule repaint;
    vx::app::FrameStats frame_stats;
    auto last_frame = std::chrono::steady_clock::now();
    std::chrono::milliseconds asked{0};
    int signals_seen = 0;
    while (!app.closing.closing) {
      wait_for_next_frame(last_frame, asked);
      last_frame = std::chrono::steady_clock::now();
      if (glfwWindowShouldClose(window) == GLFW_TRUE) {
        glfwSetWindowShouldClose(window, GLFW_FALSE);
        vx::app::request_close(app);
      }
      for (const int signals = close_signals.load(); signals_seen < signals; ++signals_seen) {
        vx::app::request_close(app);
      }
      vx::app::follow_close_prompt(app);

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
      asked = repaint.take().value_or(vx::app::kIdleRepaint);
    }
    if (!vx::app::wind_down(app)) {
      // What the workers still use must outlive them: end here, without destructors. Their
      // operations stay "started" in the journal and are marked interrupted at the next start.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }

  wake->close();  // threads still running may still send: GLFW is not theirs to wake any more
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
