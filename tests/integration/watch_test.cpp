// The leftover-process check of every test can see a renderer: while an
// endless program is being rendered on another thread, its Ghostscript child
// is found by the private TMPDIR the renderer gives it, and is gone once the
// time limit has stopped it.
#include <chrono>
#include <thread>

#include "integration_support.h"

namespace it {
namespace {

class Watch : public IntegrationTest {};

TEST_F(Watch, LiveRendererIsSeenAndThenGone) {
  WriteBytes(Work("endless.eps"), "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 20 10\n{ 1 pop } loop\n");
  LoadSettings settings;
  settings.timeLimit = 3;
  HostLoad load;
  std::thread loader([&] { load = Load(Work("endless.eps"), settings); });
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    seen = !ProcessesWithTmpdirIn(tmp_).empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  loader.join();
  EXPECT_TRUE(seen) << "no renderer process was found while it ran";
  EXPECT_EQ(load.result, ERROR_TIME_LIMIT);
  EXPECT_TRUE(ProcessesWithTmpdirIn(tmp_).empty());
}

}  // namespace
}  // namespace it
