// A whole provisioning run end to end: the real pcscd with vpcd and the virtual fob bridge,
// started by scripts/test.sh (VX_E2E_CONTROL names the bridge's control socket).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/naming.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>

#include "send_control.hpp"
#include "vx/base/hex.hpp"
#include "vx/provision/audit.hpp"
#include "vx/provision/run.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/container_source.hpp"
#include "vx/transport/readers.hpp"

namespace vx::provision {
namespace {

using namespace std::chrono_literals;

using vxbridge::e2e_control;

// Generates a certificate folder and a container in a temporary directory, places a virtual fob
// and provisions it through a real reader connection with static keys. The run's report then goes
// through build_summary, so the checks cover what an operator would see.
TEST(ProvisionEndToEnd, ContainerFolderRunThroughPcscd) {
  fixtures::TempDir dir("vx-e2e-run");
  auto pki = fixtures::make_certs_folder(dir.path() / "certs");
  ASSERT_TRUE(pki.has_value()) << pki.error();
  auto container = fixtures::make_container_folder(*pki, dir.path(), fixtures::fesn_for_index(7),
                                                   fixtures::spid_for_index(7));
  ASSERT_TRUE(container.has_value()) << container.error();

  ASSERT_EQ(e2e_control("lift"), "ok");
  // The lift clears whatever an earlier test left on the reader; the pause gives the removal time
  // to get through pcscd before the next fob is placed.
  std::this_thread::sleep_for(600ms);
  // Must equal the UID in the place command below, because the source is built for this UID and
  // the run fetches with the one read from the card.
  const Bytes uid = *hex::decode("04c0ffee000001");
  ASSERT_EQ(e2e_control("place 04c0ffee000001 default"), "ok");
  const auto reader = transport::choose_reader();
  ASSERT_TRUE(reader.has_value());
  auto card = transport::CardSession::connect_with_retry(*reader, 5);
  ASSERT_TRUE(card.has_value()) << card.error();

  const Bytes enc = *hex::decode("404142434445464748494a4b4c4d4e4f");
  const Bytes mac = *hex::decode("505152535455565758595a5b5c5d5e5f");
  const Bytes dek = *hex::decode("606162636465666768696a6b6c6d6e6f");
  // The DEK is passed twice: as the third channel key and as the separate last argument.
  source::ContainerSource source(container->folder, *source::load_factory_certs(pki->certs_dir.string()), uid,
                                 source::ChannelKeys{SecretBytes(enc), SecretBytes(mac), SecretBytes(dek)},
                                 SecretBytes(dek));
  RunResult result = run_with_channel(StaticKeysSession{SecretBytes(enc), SecretBytes(mac)}, source, *card, RunOptions{});
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  const ProvisionSummary summary = build_summary(std::move(result.report), result.error);
  EXPECT_TRUE(summary.success);
  EXPECT_EQ(summary.stage_name, "POST_PERSONALIZATION");
  EXPECT_EQ(summary.fob_uid, "04c0ffee000001");
  // The 0x0000 shows that the bit was clear and the step really wrote it.
  EXPECT_EQ(summary.sleep_mode_line, "enabled (0x0000 \u2192 0x0002)");
  // A lower bound, so the test does not depend on the exact number of commands. Commands and
  // responses both count.
  EXPECT_GT(summary.apdu_count, 30u);
  // Empties the reader for the next test. A failed ASSERT skips this line, which the lift at the
  // start makes up for.
  e2e_control("lift");
}

}  // namespace
}  // namespace vx::provision
