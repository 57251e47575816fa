#include "daemon/control/NativeHostRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using json::Json;

struct Fixture {
  std::vector<std::string> lines;
  NativeHostRegistry registry{[this](std::string_view line) { lines.emplace_back(line); }};

  std::vector<std::string> poll(const std::string &boot, double now, Json pid = 42) {
    registry.note(Json{{"type", "get_status"}, {"host_boot_id", boot}, {"host_pid", pid}}, now);
    return std::exchange(lines, {});
  }
};

TEST(NativeHostRegistryTest, NewHostsIdleHostsAndGoneHostsAreLogged) {
  Fixture f;
  EXPECT_EQ(f.poll("0123456789ABCDEF-tail", 1000),
            std::vector<std::string>{"native host: boot=0123456789ABCDEF pid=42 live_hosts=1"});
  EXPECT_EQ(f.poll("B", 1010, "7"),
            std::vector<std::string>{"native host: boot=B pid=? live_hosts=2"});
  EXPECT_TRUE(f.poll("B", 1060).empty());
  // Back after 61 s: resumed, and this request removes no one.
  EXPECT_EQ(f.poll("0123456789ABCDEF", 1061.5),
            std::vector<std::string>{"native host: resumed boot=0123456789ABCDEF after 61s"});
  EXPECT_EQ(f.registry.size(), 2u);
  // Another host's poll removes a host silent for more than 60 s.
  EXPECT_EQ(f.poll("C", 1121),
            (std::vector<std::string>{"native host: gone boot=B last_seen=61s ago",
                                      "native host: boot=C pid=42 live_hosts=2"}));
  // No boot id, an empty one or a non-string one: nothing.
  f.registry.note(Json{{"type", "get_status"}}, 2000);
  f.registry.note(Json{{"host_boot_id", ""}}, 2000);
  f.registry.note(Json{{"host_boot_id", 5}}, 2000);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(f.registry.size(), 2u);
}

TEST(NativeHostRegistryTest, PeerTextIsEscapedAndTheRegistryIsCapped) {
  Fixture f;
  EXPECT_EQ(f.poll("x\nforged", 0),
            std::vector<std::string>{"native host: boot=x\\nforged pid=42 live_hosts=1"});
  for (int i = 1; i < 256; ++i) {
    f.poll("h" + std::to_string(i), i * 0.1);
  }
  EXPECT_EQ(f.registry.size(), 256u);
  EXPECT_EQ(f.poll("newest", 30),
            (std::vector<std::string>{"native host: gone boot=x\\nforged (evicted, registry full)",
                                      "native host: boot=newest pid=42 live_hosts=256"}));
  EXPECT_EQ(f.registry.size(), 256u);
}

} // namespace
} // namespace qm
