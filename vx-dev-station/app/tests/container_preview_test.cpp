/*
 * Covers the container preview from a single row's text up to the window's background read. Direct
 * calls check which values are cut or redacted and which state a refresh returns for blank, absent
 * or real folders. The window's cases replace the thread starter with one that stores, runs,
 * delays, refuses or drops the worker's body, so the test decides when a result exists. A result
 * changes what the window shows when a later update_frame takes it in, and it is dropped if the
 * chosen folders have changed by then. The station's own starter runs in a death test, because its
 * record of running workers is shared by the whole process.
 */
#include "core/container_preview.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "core/station_app.hpp"
#include "vx/base/hex.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/station/card_work.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/fixtures/container_fixture.hpp"
#include "vx/fixtures/naming.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/fixtures/test_pki.hpp"

namespace vx::app {
namespace {

// The value is one byte repeated, so the expected text can be built by encoding the same bytes
// again.
source::PersoItem item(Bytes tag, std::size_t length, std::uint8_t fill, bool encrypt = false) {
  return {std::move(tag), SecretBytes(Bytes(length, fill)), encrypt};
}

TEST(ContainerPreview, LongValuesAreCutAndKeyMaterialIsNeverShown) {
  // Of 200 bytes the first 32 are shown, which is 64 hex digits, and the full length follows so
  // that a reader can tell the value was cut.
  const auto long_item = preview_row(item({0xA0, 0x02}, 200, 0xAB));
  EXPECT_EQ(long_item.field, "Device Certificate");
  EXPECT_EQ(long_item.dgi, "a002");
  EXPECT_EQ(long_item.data, hex::encode(Bytes(32, 0xAB)) + "... (200 bytes)");

  // This value sits exactly at the cut length, where an off-by-one comparison would wrongly add
  // the dots and the byte count.
  const auto short_item = preview_row(item({0xA0, 0x01}, 32, 0x5C));
  EXPECT_EQ(short_item.data, hex::encode(Bytes(32, 0x5C))) << "64 characters: nothing cut";

  const auto key = preview_row(item({0xA0, 0x03}, 32, 0x11, /*encrypt=*/true));
  EXPECT_EQ(key.data, "<redacted, 32 bytes>");
  EXPECT_TRUE(key.encrypted);
  // The encrypt flag stays false here, so the redaction of this field has to follow from its tag.
  // Relying on the flag alone would print the key.
  const auto irk = preview_row(item({0xA0, 0x06}, 16, 0x22));
  EXPECT_EQ(irk.field, "BLE IRK");
  EXPECT_EQ(irk.data, "<redacted, 16 bytes>");

  // A tag without a field name of its own falls back to its hex digits, so the row can still be
  // told apart.
  EXPECT_EQ(preview_row(item({0xA0, 0x07}, 2, 0x01)).field, "DGI a007");
}

// The fixture hands back the secrets it wrote, which lets the test search the finished rows for
// them.
TEST(ContainerPreview, ReadsARealContainerWithoutKeepingItsSecrets) {
  const fixtures::TempDir dir("vx-preview");
  const auto pki = fixtures::make_certs_folder(dir.path() / "certs");
  ASSERT_TRUE(pki.has_value()) << pki.error();
  const auto container =
      fixtures::make_container_folder(*pki, dir.path(), fixtures::fesn_for_index(1), fixtures::spid_for_index(1));
  ASSERT_TRUE(container.has_value()) << container.error();

  // The blanks around the path must be trimmed, otherwise the folder would not be found.
  const auto state = refresh_preview(" " + container->folder.string() + " ", pki->certs_dir.string());
  const auto* preview = std::get_if<ContainerPreview>(&state);
  // The streamed text is evaluated only when the assertion fails, so std::get does not throw on
  // the good path.
  ASSERT_NE(preview, nullptr) << std::get<preview::Error>(state).text;
  EXPECT_EQ(preview->transaction,
            fixtures::container_folder_name(fixtures::fesn_for_index(1), fixtures::spid_for_index(1)));
  EXPECT_EQ(preview->key_version, 0);
  ASSERT_EQ(preview->rows.size(), 6u);
  // The searches below use the first 16 hex digits, which is 8 bytes. A row that showed a
  // shortened secret would pass a search for the whole value but not this one.
  const std::string scalar = hex::encode(container->scalar.view());
  const std::string irk = hex::encode(container->irk.view());
  for (const auto& row : preview->rows) {
    EXPECT_EQ(row.data.find(scalar.substr(0, 16)), std::string::npos) << row.field;
    EXPECT_EQ(row.data.find(irk.substr(0, 16)), std::string::npos) << row.field;
  }

  // An empty container folder gives None even though a certificates folder is named. Once a
  // container is named, a blank certificates folder is an error.
  EXPECT_EQ(refresh_preview("", "/certs"), PreviewState{preview::None{}});
  EXPECT_EQ(refresh_preview("/fobs/X", "  "), PreviewState{preview::Error{std::string(kCertsNotConfigured)}});
  // The test creates neither folder, and the error is about the certificates, so they are looked
  // at before the container.
  const auto missing = refresh_preview("/fobs/X", (dir.path() / "absent").string());
  ASSERT_TRUE(std::holds_alternative<preview::Error>(missing));
  EXPECT_TRUE(std::get<preview::Error>(missing).text.starts_with("certs: source I/O error:"))
      << std::get<preview::Error>(missing).text;
}

TEST(ContainerPreview, UseParentOfContainerSetsTheCertificatesFolder) {
  const fixtures::TempDir dir("vx-preview-parent");
  auto [sender, queue] = make_channel<station::NfcMessage>();
  StationOptions options;
  options.nfc_link = NfcLink::from_queue(std::move(queue));
  options.settings_file = dir.path() / "settings.json";
  options.workers = CardWorkers{};
  // Runs the read inside the call that starts it, so its result is already waiting when the next
  // update_frame looks.
  options.start_preview_read = [](WorkerBody body) {
    body();
    return WorkerStart{};
  };
  StationApp app(std::make_shared<log::LogBuffer>(), std::move(options));

  use_parent_of_container(app);
  EXPECT_EQ(app.certs_folder, "") << "no container folder: nothing happens";

  // The container folder is only named here and not created, because taking the parent works on
  // the path alone.
  app.container_folder = (dir.path() / "FESN-SPID").string();
  use_parent_of_container(app);
  EXPECT_EQ(app.certs_folder, dir.path().string());
  // The parent folder holds no certificates, so a refresh has to end in an error. That error is
  // the proof that a read was made.
  RepaintSchedule repaint;
  update_frame(app, repaint);
  EXPECT_TRUE(std::holds_alternative<preview::Error>(app.preview)) << "the preview was refreshed";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json")) << "only Browse saves";

  // Choosing a folder saves all settings. The certificates folder that was set above in memory
  // therefore reaches the file now, together with the new container folder.
  choose_container_folder(app, "/fobs/Y", /*refresh=*/false);
  EXPECT_EQ(load_settings(dir.path() / "settings.json"), (Cfg{"/fobs/Y", dir.path().string(), {}}));
}

// The preview as the window sees it: the folders are read on a worker the test scripts, and
// the frame takes the result.
class PreviewReads : public ::testing::Test {
 protected:
  // Must stay above pki: members are initialised in the order of declaration, and pki's
  // initialiser uses this folder's path.
  fixtures::TempDir dir{"vx-preview-reads"};
  std::expected<fixtures::TestPki, std::string> pki = fixtures::make_certs_folder(dir.path() / "certs");
  // Keeps the sending end of the newest station's NFC channel open until the next station replaces
  // it or the test ends.
  Sender<station::NfcMessage> nfc_sender;
  std::vector<WorkerBody> started;  // bodies the scripted starter was given, not yet run
  RepaintSchedule repaint;

  // Reports a successful start although nothing has run. The body waits in started until the test
  // calls it, which stands for a worker that takes its time.
  std::unique_ptr<StationApp> station(station::CardWork* work = nullptr) {
    return station_with([this](WorkerBody body) {
      started.push_back(std::move(body));
      return WorkerStart{};
    }, work);
  }

  // Without a work record of its own the station keeps the default from StationOptions. A test
  // that stops the work passes its own record, so the stop stays within that test.
  std::unique_ptr<StationApp> station_with(WorkerThreadStart start, station::CardWork* work = nullptr) {
    auto [sender, queue] = make_channel<station::NfcMessage>();
    nfc_sender = std::move(sender);
    StationOptions options;
    options.nfc_link = NfcLink::from_queue(std::move(queue));
    options.settings_file = dir.path() / "settings.json";
    options.workers = CardWorkers{};
    options.start_preview_read = std::move(start);
    if (work != nullptr) options.work = work;
    auto app = std::make_unique<StationApp>(std::make_shared<log::LogBuffer>(), std::move(options));
    // A failed PKI leaves the certificates folder empty here, and the tests report the reason with
    // their first assertion.
    if (pki) app->certs_folder = pki->certs_dir.string();
    return app;
  }

  // Needs a PKI that was made successfully, so the tests assert pki before they call this.
  fixtures::ContainerFixture container(int index) {
    auto made =
        fixtures::make_container_folder(*pki, dir.path(), fixtures::fesn_for_index(index), fixtures::spid_for_index(index));
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  }

  static std::string transaction(int index) {
    return fixtures::container_folder_name(fixtures::fesn_for_index(index), fixtures::spid_for_index(index));
  }

  // Takes out any repaint request left from before, so that a take() after this call returns what
  // this one frame asked for.
  void frame(StationApp& app) {
    (void)repaint.take();
    update_frame(app, repaint);
  }
};

TEST_F(PreviewReads, ShowsReadingUntilTheWorkersResultArrivesThenThePreviewWithoutSecrets) {
  ASSERT_TRUE(pki.has_value()) << pki.error();
  const auto fob = container(1);
  auto app = station();

  // The loading state must carry the trimmed path, and it must be there as soon as this call
  // returns, before any frame or worker has run.
  choose_container_folder(*app, " " + fob.folder.string() + " ", /*refresh=*/true);
  EXPECT_EQ(app->preview, PreviewState{preview::Loading{fob.folder.string()}});
  ASSERT_EQ(started.size(), 1u) << "one read, on the worker";
  frame(*app);
  EXPECT_EQ(app->preview, PreviewState{preview::Loading{fob.folder.string()}}) << "no result yet";
  EXPECT_EQ(repaint.take(), kWorkerRepaint) << "the frame looks again soon while the read runs";

  // Runs the worker's body on the test's own thread. The result now waits for the frame below to
  // pick it up.
  started[0]();
  frame(*app);
  const auto* preview = std::get_if<ContainerPreview>(&app->preview);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->transaction, transaction(1));
  ASSERT_EQ(preview->rows.size(), 6u);
  for (const auto& secret : {hex::encode(fob.scalar.view()), hex::encode(fob.irk.view())}) {
    for (const auto& row : preview->rows) EXPECT_EQ(row.data.find(secret.substr(0, 16)), std::string::npos) << row.field;
  }
  EXPECT_EQ(repaint.take(), RepaintSchedule::Delay{0}) << "the result is drawn at once";
  // The finished read is let go together with its result. If it stayed, the next frame would go on
  // asking for the short worker repaint instead of the idle one.
  EXPECT_FALSE(app->preview_read.has_value());
  frame(*app);
  EXPECT_EQ(repaint.take(), kIdleRepaint) << "nothing left to look for";
}

// In the first case two reads are started: the first result leaves Loading for the second folder
// in place, and the second result shows transaction 2. The other two cases start no new read, so
// the late result must leave None.
TEST_F(PreviewReads, AResultForFoldersNoLongerChosenIsDropped) {
  ASSERT_TRUE(pki.has_value()) << pki.error();
  const auto first = container(1);
  const auto second = container(2);
  struct Case {
    const char* name;
    std::function<void(StationApp&)> change;  // while the first folder is read
    PreviewState after_first_result;
    std::optional<std::string> newest;  // the transaction the newest read shows, if one started
  };
  const Case cases[] = {
      {"another container folder chosen and read",
       [&](StationApp& app) { choose_container_folder(app, second.folder.string(), /*refresh=*/true); },
       preview::Loading{second.folder.string()}, transaction(2)},
      {"another container folder chosen on Production (Files), not read",
       [&](StationApp& app) { choose_container_folder(app, second.folder.string(), /*refresh=*/false); },
       preview::None{}, std::nullopt},
      {"another certificates folder chosen, not read",
       [&](StationApp& app) { choose_certs_folder(app, (dir.path() / "other-certs").string(), /*refresh=*/false); },
       preview::None{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    auto app = station();
    choose_container_folder(*app, first.folder.string(), /*refresh=*/true);
    // The change comes before the first body has run, so that body's result is already out of date
    // when it arrives.
    c.change(*app);
    ASSERT_GE(started.size(), 1u);

    started[0]();
    frame(*app);
    EXPECT_EQ(app->preview, c.after_first_result);
    // Checked before started[1] is used below, and it also shows that a choice without a refresh
    // starts no read.
    ASSERT_EQ(started.size(), c.newest ? 2u : 1u);
    if (!c.newest) continue;
    started[1]();
    frame(*app);
    const auto* preview = std::get_if<ContainerPreview>(&app->preview);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->transaction, *c.newest);
  }
}

// Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here. The
// test would hang if the window's thread or the worker opened the key file in the ordinary way.
TEST_F(PreviewReads, AFifoKeyFileGivesItsErrorAndOnlyTheWorkerTouchesIt) {
  ASSERT_TRUE(pki.has_value()) << pki.error();
  const auto fob = container(1);
  const auto key_file = fob.folder / source::kPrivateKeyFile;
  std::filesystem::remove(key_file);
  ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);

  // The worker waits for the test's word, so the window's calls have all returned before
  // anything in the folder is opened.
  std::latch go(1);
  // Atomic because the test reads it while the worker's thread may be writing it.
  std::atomic<bool> body_ran = false;
  std::thread worker;
  auto app = station_with([&](WorkerBody body) {
    worker = std::thread([&go, &body_ran, body = std::move(body)]() mutable {
      go.wait();
      body();
      body_ran = true;
    });
    return WorkerStart{};
  });

  // Both calls have to return while the worker is still held at the latch. The window therefore
  // shows the loading state and does not wait for the read.
  choose_container_folder(*app, fob.folder.string(), /*refresh=*/true);
  frame(*app);
  EXPECT_FALSE(body_ran);
  EXPECT_EQ(app->preview, PreviewState{preview::Loading{fob.folder.string()}});

  go.count_down();
  ASSERT_TRUE(worker.joinable());
  worker.join();  // a reader that waited for the FIFO's writer would hang here
  EXPECT_TRUE(body_ran);
  frame(*app);
  EXPECT_EQ(app->preview, PreviewState{preview::Error{key_file.string() + ": not a regular file"}});
}

// Whatever the outcome, a single frame after the refresh has to show the final state and leave no
// read pending.
TEST_F(PreviewReads, WhatNeedsNoReadOrCannotStartShowsAtOnce) {
  ASSERT_TRUE(pki.has_value()) << pki.error();
  const std::string folder = (dir.path() / "FESN-SPID").string();
  const auto refused = [](WorkerBody) -> WorkerStart { return std::unexpected(std::string("no thread")); };
  // The start counts as successful, so this failure shows only when the frame finds that the
  // worker is gone and left no result.
  const auto lost = [](WorkerBody) { return WorkerStart{}; };  // the body is dropped unrun
  struct Case {
    const char* name;
    std::string container;
    std::string certs;  // empty: the test PKI's folder
    bool closing;
    std::optional<WorkerThreadStart> start;  // nothing: the recording one
    // Counts the bodies given to the recording starter. The refused and lost cases bring a starter
    // of their own, so their zero says only that the recording one was not used.
    std::size_t reads;
    PreviewState shown;  // after the refresh and one frame
  };
  const Case cases[] = {
      {"no container folder", "  ", "", false, std::nullopt, 0, preview::None{}},
      {"no certificates folder", folder, " ", false, std::nullopt, 0, preview::Error{std::string(kCertsNotConfigured)}},
      {"the station is closing", folder, "", true, std::nullopt, 0,
       preview::Error{"cannot start the preview read: " + std::string(station::kStationClosing)}},
      {"no thread to be had", folder, "", false, refused, 0, preview::Error{"cannot start the preview read: no thread"}},
      {"the worker ended without a result", folder, "", false, lost, 0,
       preview::Error{std::string(kPreviewReadFailed)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    // A fresh record for each case keeps the stop word of the closing case away from the next one.
    // It is declared before the station, so it is destroyed after it.
    station::CardWork work;
    if (c.closing) work.request_stop();
    auto app = c.start ? station_with(*c.start, &work) : station(&work);
    if (!c.certs.empty()) app->certs_folder = c.certs;
    app->container_folder = c.container;
    refresh_container_preview(*app);
    frame(*app);
    EXPECT_EQ(started.size(), c.reads);
    EXPECT_EQ(app->preview, c.shown);
    EXPECT_FALSE(app->preview_read.has_value());
  }
}

// The station's own starter, in a process of its own: no other test's worker shares the
// process-wide record there, and its stop word stays there.
TEST(PreviewReadsDeathTest, TheStationsReadHoldsATicketUntilItEndsAndNoneStartsOnceClosing) {
  // In this style the child runs the test binary anew up to this statement, so it does not inherit
  // a half-copied set of threads from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto fail = [](int code, const char* why) {
          // Each failure has its own exit code and text. _Exit ends the child at once, without
          // static destructors running while a worker may still be active.
          std::fputs(why, stderr);
          std::_Exit(code);
        };
        auto& work = station::card_work();
        std::latch go(1);
        std::latch running(1);
        const WorkerStart first = start_reading_worker([&] {
          // Tells the test that the body has begun, then holds it there. The ticket can then be
          // counted while the read is certain to be running.
          running.count_down();
          go.wait();
        });
        if (!first) fail(2, "the read did not start");
        running.wait();
        if (work.running() != 1 || work.writing()) fail(3, "no single Reads ticket while it runs");
        go.count_down();
        if (!work.wait_idle(std::chrono::minutes(1))) fail(4, "the ticket outlived the read");

        work.request_stop();
        std::atomic<bool> ran = false;
        const WorkerStart refused = start_reading_worker([&] { ran = true; });
        if (refused || refused.error() != station::kStationClosing) fail(5, "a read started while closing");
        if (ran || work.running() != 0) fail(6, "a refused read ran");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vx::app
