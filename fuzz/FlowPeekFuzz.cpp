// The metered TLS peek over any bytes a local program may send on a flow to
// a metered address: the input is cut into TCP segments (a 2-byte offset and
// a 1-byte length before each), delivered in that order, possibly repeated,
// overlapping or out of order, through the queue's held-flow logic into the
// real filter provider.
#include "content-filter/FilterDataProvider.h"
#include "content-filter/PacketJudge.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/linux/NfqueuePacketQueue.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes packet(std::uint32_t sequence, bool syn, const std::uint8_t *payload, std::size_t length) {
  Bytes out = {0x45, 0};
  put16(out, static_cast<std::uint16_t>(40 + length));
  put16(out, 1);
  put16(out, 0);
  out.insert(out.end(), {64, 6, 0, 0, 192, 0, 2, 1, 203, 0, 113, 10});
  put16(out, 40000);
  put16(out, 443);
  put16(out, static_cast<std::uint16_t>(sequence >> 16));
  put16(out, static_cast<std::uint16_t>(sequence));
  out.insert(out.end(), {0, 0, 0, 0, 0x50, static_cast<std::uint8_t>(syn ? 0x02 : 0x18), 0xFF, 0xFF,
                         0, 0, 0, 0});
  out.insert(out.end(), payload, payload + length);
  return out;
}

struct World {
  std::shared_ptr<qm::platform::FakeClocks> clocks = std::make_shared<qm::platform::FakeClocks>();
  std::string path;
  std::unique_ptr<qm::FilterDataProvider> provider;

  World() {
    std::string dir = std::filesystem::temp_directory_path() / "flowpeek-XXXXXX";
    path = std::string(::mkdtemp(dir.data())) + "/filter_state.json";
    clocks->setBootSessionId("boot");
    std::ofstream(path) << R"({"schemaVersion":1,"meteredIPPrefixes":["203.0.113.0/24"],)"
                        << R"("meteredDomains":["example.com"],"leaseBootSessionUUID":"boot",)"
                        << R"("leaseUntilUptimeNs":)" << clocks->uptimeNs() + 60'000'000'000ULL
                        << "}";
    qm::FilterDataProvider::Env env;
    env.statePath = path;
    env.readerOptions.expectedOwnerUid = ::geteuid();
    env.clocks = clocks;
    provider = std::make_unique<qm::FilterDataProvider>(std::move(env));
  }
  ~World() {
    provider.reset();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static World world;
  // The real queues' marks, never opened.
  static const qm::platform::PacketQueueLayout layout =
      qm::platform::NfqueuePacketQueue({}).layout();
  qm::PacketJudge::Env env;
  env.layout = layout;
  env.clocks = world.clocks;
  qm::PacketJudge source(env);
  source.deliverTo(*world.provider);
  const std::uint32_t isn = 0xFFFFFF00; // sequence numbers wrap inside the flow
  source.handlePacket(1, qm::platform::PacketHook::localOut, 0, packet(isn, true, nullptr, 0));
  std::uint32_t id = 2;
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::uint32_t offset = static_cast<std::uint32_t>((data[at] << 8) | data[at + 1]);
    const std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
    const auto verdicts =
        source.handlePacket(id++, qm::platform::PacketHook::localOut, layout.peekMark,
                            packet(isn + 1 + offset, false, data + at + 3, length));
    if (verdicts.size() > 4096) {
      __builtin_trap();
    }
    at += 3 + length;
  }
  if (source.held().packetCount() > 64) {
    __builtin_trap();
  }
  source.tick();
  return 0;
}
