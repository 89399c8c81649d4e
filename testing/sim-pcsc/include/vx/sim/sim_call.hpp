// The kinds of PC/SC call the simulated service counts and can fail on demand, plus the
// small enums that pick where a scripted fault lands.
#pragma once

#include <cstddef>

namespace vx::sim {

enum class SimCall {
  kEstablishContext,
  kReleaseContext,
  kListReaders,
  kConnect,
  kReconnect,
  kDisconnect,
  kTransmit,
  kGetAttrib,
  kGetStatusChange,
  kSleep,
  kBeginTransaction,
  kEndTransaction,
  kCancel,
};
inline constexpr std::size_t kSimCallCount = 13;

// The two calls of reading an attribute: asking its size (null buffer), then reading it.
enum class AttribStep { kLength, kData };

// Whether a scripted card removal happens before the triggering command reaches the card
// (the card never saw it) or after (the card executed it, the response is lost).
enum class RemovalPoint { kBeforeCommand, kAfterCommand };

}  // namespace vx::sim
