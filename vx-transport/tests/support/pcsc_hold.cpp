// Test helper: holds the card on a reader exclusively for a while, like another program
// would. Usage: vx-pcsc-hold READER MILLISECONDS. Prints "held" once it has the card.
#include <PCSC/winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vx-pcsc-hold READER MILLISECONDS\n");
    return 2;
  }
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 1;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rv = SCARD_S_SUCCESS;
  // pcscd may report the slot empty for a moment while it resets the card the caller just let
  // go of: a busy machine sees that window; two seconds cover it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    rv = SCardConnect(context, argv[1], SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                      &protocol);
    if (rv != static_cast<LONG>(SCARD_E_NO_SMARTCARD) && rv != static_cast<LONG>(SCARD_W_REMOVED_CARD)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (rv != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "vx-pcsc-hold: connect failed: 0x%08lX\n", static_cast<unsigned long>(rv));
    SCardReleaseContext(context);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
  return 0;
}
