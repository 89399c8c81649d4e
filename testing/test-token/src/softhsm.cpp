/*
 * Prepares PKCS#11 tokens that live as long as one test process. The first call of process() makes
 * the folders and the configuration, points the environment at them, and only then loads and
 * initializes the module. A failure there is not reported at once: it leaves the function list
 * null, and add_token() turns that into an error text. add_token() takes a blank slot, sets the
 * PINs, creates the keys and writes the user PIN to a file, which pin() reads back. State holds
 * what these steps share.
 */
#include "vx/test_token/softhsm.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "vx/fixtures/temp_dir.hpp"

namespace vx::test_token {
namespace {

std::string rv_text(std::string_view call, CK_RV rv) { return fmt::format("{}: 0x{:08X}", call, rv); }

// 16 random hex digits from the system's random source.
std::string fresh_pin() {
  std::uint8_t bytes[8];
  std::size_t got = 0;
  // getrandom may hand over fewer bytes than asked, so the loop goes on from where the last call
  // stopped; a call that returns -1 adds nothing and is made again.
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string pin;
  // Two digits per byte keep the leading zero: 0x05 gives "05", so the PIN has 16 digits whatever
  // the bytes are.
  for (const std::uint8_t b : bytes) pin += fmt::format("{:02x}", b);
  wipe(std::span<std::uint8_t>(bytes));
  return pin;
}

void wipe_text(std::string& text) {
  // The overwriting comes first because clear() sets the size to 0, which would leave wipe() an
  // empty span.
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

// A CK_TOKEN_INFO label: the text padded with blanks to 32 bytes.
std::array<CK_UTF8CHAR, 32> padded_label(const std::string& label) {
  // The field has no terminating zero: "vx-line" becomes its 7 characters and 25 blanks, and a
  // longer label is cut at 32 bytes.
  std::array<CK_UTF8CHAR, 32> out;
  out.fill(' ');
  std::copy_n(label.begin(), std::min(label.size(), out.size()), out.begin());
  return out;
}

}  // namespace

struct SoftHsm::State {
  fixtures::TempDir run{"vx-token"};
  // Points into the loaded module. Null means that the module cannot be used, which add_token()
  // checks before its first call.
  CK_FUNCTION_LIST* calls = nullptr;
  // Labels whose token, keys and PIN file are all complete; add_token() reads and changes the set
  // under the mutex.
  std::set<std::string> tokens;
  std::mutex mutex;

  // With initialized false this gives the first slot whose token is still blank, and the label
  // plays no part; with true it gives the slot whose token carries the label.
  std::expected<CK_SLOT_ID, std::string> slot(bool initialized, const std::string& label) {
    CK_ULONG count = 0;
    // Without a buffer the module only tells the number of slots. The second call fills the list
    // and sets count again, so the loop goes by count and not by the vector's size.
    if (CK_RV rv = calls->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) return std::unexpected(rv_text("C_GetSlotList", rv));
    std::vector<CK_SLOT_ID> slots(count);
    if (CK_RV rv = calls->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) return std::unexpected(rv_text("C_GetSlotList", rv));
    const auto wanted = padded_label(label);
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (calls->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      const bool is_initialized = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
      if (!initialized && !is_initialized) return slots[i];
      if (initialized && is_initialized && std::equal(wanted.begin(), wanted.end(), info.label)) return slots[i];
    }
    return std::unexpected(initialized ? "token " + label + " not found after its initialization"
                                       : std::string("no free SoftHSM slot"));
  }
};

bool softhsm_installed() { return ::access(kSoftHsmModule, R_OK) == 0; }

SoftHsm& SoftHsm::process() {
  static SoftHsm store = [] {
    auto state = std::make_unique<State>();
    const auto folder = state->run.path();
    std::filesystem::create_directories(folder / "tokens");
    std::filesystem::create_directories(folder / "pins");
    std::filesystem::permissions(folder / "pins", std::filesystem::perms::owner_all);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the module can read it.
    std::ofstream(folder / "softhsm2.conf") << "directories.tokendir = " << (folder / "tokens").string()
                                            << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Read by the module when it is first initialized in this process, by whoever does it.
    ::setenv("SOFTHSM2_CONF", (folder / "softhsm2.conf").c_str(), 1);
    void* module = ::dlopen(kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) {
      auto* get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
      if (get != nullptr && get(&state->calls) == CKR_OK) {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = state->calls->C_Initialize(&args);
        // PKCS#11 is initialized once per process, so finding it already done by other code counts
        // as success.
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) state->calls = nullptr;
      }
    }
    // SoftHsm can be neither copied nor moved, so it is returned as a temporary, which the
    // language builds directly in the static.
    return SoftHsm(std::move(state));
  }();
  return store;
}

SoftHsm::SoftHsm(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, since unique_ptr needs the complete State to delete it.
SoftHsm::~SoftHsm() = default;

const std::filesystem::path& SoftHsm::folder() const { return state_->run.path(); }

std::filesystem::path SoftHsm::pin_file(std::string_view label) const { return folder() / "pins" / std::string(label); }

std::expected<SecretBytes, std::string> SoftHsm::pin(std::string_view label) const {
  std::ifstream in(pin_file(label));
  std::string text;
  // add_token() writes no line end, but getline still succeeds at the end of the file once it has
  // read a character; a missing or empty file gives the error.
  if (!std::getline(in, text)) return std::unexpected("no PIN file for token " + std::string(label));
  SecretBytes pin(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  wipe_text(text);
  return pin;
}

std::expected<void, std::string> SoftHsm::add_token(const std::string& label, std::span<const TestKey> keys) {
  const std::lock_guard lock(state_->mutex);
  if (state_->tokens.contains(label)) return {};
  CK_FUNCTION_LIST* calls = state_->calls;
  if (calls == nullptr) return std::unexpected(std::string("the SoftHSM2 module did not load"));

  auto free_slot = state_->slot(false, label);
  if (!free_slot) return std::unexpected(free_slot.error());
  std::string so_pin = fresh_pin();
  std::string pin = fresh_pin();
  // Each return from here on must run this first, as both PINs are now in plain strings.
  const auto cleanup = [&] {
    wipe_text(so_pin);
    wipe_text(pin);
  };
  auto text_of = [](std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data()); };
  auto label_field = padded_label(label);
  if (CK_RV rv = calls->C_InitToken(*free_slot, text_of(so_pin), so_pin.size(), label_field.data()); rv != CKR_OK) {
    cleanup();
    return std::unexpected(rv_text("C_InitToken", rv));
  }
  // The module gives an initialized token a slot number of its own.
  auto slot = state_->slot(true, label);
  if (!slot) {
    cleanup();
    return std::unexpected(slot.error());
  }
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (CK_RV rv = calls->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
      rv != CKR_OK) {
    cleanup();
    return std::unexpected(rv_text("C_OpenSession", rv));
  }
  std::string failure;
  // Only the security officer may set the user PIN, and only the user may create private objects,
  // hence the two logins with a logout between them. The first call that fails stops the chain,
  // and its code is the one reported.
  CK_RV rv = calls->C_Login(session, CKU_SO, text_of(so_pin), so_pin.size());
  if (rv == CKR_OK) rv = calls->C_InitPIN(session, text_of(pin), pin.size());
  if (rv == CKR_OK) rv = calls->C_Logout(session);
  if (rv == CKR_OK) rv = calls->C_Login(session, CKU_USER, text_of(pin), pin.size());
  if (rv != CKR_OK) failure = rv_text("token PINs", rv);
  for (const TestKey& key : keys) {
    if (!failure.empty()) break;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL sensitive = key.extractable ? CK_FALSE : CK_TRUE;
    CK_BBOOL extractable = key.extractable ? CK_TRUE : CK_FALSE;
    CK_BBOOL may_encrypt = key.may_encrypt ? CK_TRUE : CK_FALSE;
    std::string name = key.label;
    SecretBytes value(key.value);
    // The attributes hold pointers, not values, so the locals above must live until C_CreateObject
    // returns. CKA_TOKEN keeps the key after the session closes; CKA_PRIVATE hides it until the
    // user logs in.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &secret, sizeof(secret)},       {CKA_KEY_TYPE, &aes, sizeof(aes)},
        {CKA_TOKEN, &yes, sizeof(yes)},             {CKA_PRIVATE, &yes, sizeof(yes)},
        {CKA_LABEL, name.data(), name.size()},      {CKA_VALUE, value.data(), value.size()},
        {CKA_SENSITIVE, &sensitive, sizeof(sensitive)}, {CKA_EXTRACTABLE, &extractable, sizeof(extractable)},
        {CKA_SIGN, &yes, sizeof(yes)},              {CKA_ENCRYPT, &may_encrypt, sizeof(may_encrypt)},
    };
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (CK_RV made = calls->C_CreateObject(session, attributes, std::size(attributes), &handle); made != CKR_OK) {
      failure = rv_text("C_CreateObject " + key.label, made);
    }
  }
  // Reached after a failure too, so that the session is not left open; the results are ignored to
  // keep the first cause in failure.
  calls->C_Logout(session);
  calls->C_CloseSession(session);
  if (failure.empty()) {
    const auto file = pin_file(label);
    // O_EXCL refuses a file that already exists, so an earlier PIN is not overwritten.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, pin.data(), pin.size()) != static_cast<ssize_t>(pin.size())) {
      failure = "cannot write " + file.string();
    }
    if (fd >= 0) ::close(fd);
  }
  cleanup();
  if (!failure.empty()) return std::unexpected(failure);
  // Recorded last: a label whose set-up failed is not taken for a finished one by the next call.
  state_->tokens.insert(label);
  return {};
}

}  // namespace vx::test_token
