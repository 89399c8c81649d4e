// ReaderModel: what an APDU sequence costs on a real ISO 14443-4 contactless reader at
// 106 kbit/s, and ModelledTime, a running total of it. Pure arithmetic, no clock: the
// benchmarks compute figures with it and the vpcd bridge can serve at that speed.
#pragma once

#include <chrono>
#include <cstddef>

namespace vfob {

// The cost of one exchange (command APDU to the card, response APDU back):
//   each direction: the APDU goes out as I-blocks of at most frame_size bytes, each with
//   frame_overhead_bytes of its own (PCB + CRC_A). A longer APDU is chained: every I-block
//   but the last is answered by an R(ACK) of ack_bytes from the other side. So for n bytes
//   in k = ceil(n / (frame_size - frame_overhead_bytes)) blocks (at least one):
//     bytes on air = n + frame_overhead_bytes + (k - 1) * (frame_overhead_bytes + ack_bytes)
//   time = (bytes on air of both directions) * bits_per_byte / bit_rate
//          + exchange_overhead (the reader's and the driver's fixed cost per exchange),
//   rounded to the nearest microsecond.
// A warm reset (power cycle, or reconnect with reset) costs reset_time: field off and on,
// activation, RATS.
// The default is a reader at 106 kbit/s: 9 bits a byte (8 data bits + parity) is 84.9 us
// a byte, and a frame size of 256 bytes (FSC = FSD = 256, the overhead included).
struct ReaderModel {
  double bit_rate = 106'000;  // bits per second on air
  int bits_per_byte = 9;
  int frame_overhead_bytes = 3;  // per I-block: PCB (1) + CRC_A (2)
  int ack_bytes = 3;             // per R(ACK) block of a chain: PCB + CRC_A
  std::chrono::microseconds exchange_overhead{5000};
  std::chrono::milliseconds reset_time{125};
  int frame_size = 256;  // FSC / FSD: the longest I-block, its overhead included
};

// Whether the arithmetic above makes sense for model: a positive bit rate and bits per
// byte, overheads not negative, and a frame with room for at least one APDU byte.
[[nodiscard]] bool is_valid(const ReaderModel& model);

// I-blocks an APDU of apdu_bytes takes (1 for a short one, more when chained).
// model must be valid.
[[nodiscard]] std::size_t frames_for(const ReaderModel& model, std::size_t apdu_bytes);

// Bytes on air in one direction for an APDU of apdu_bytes, R(ACK)s of the chain included.
[[nodiscard]] std::size_t bytes_on_air(const ReaderModel& model, std::size_t apdu_bytes);

// One command of command_bytes answered with response_bytes (data + SW1 SW2).
[[nodiscard]] std::chrono::microseconds exchange_time(const ReaderModel& model, std::size_t command_bytes,
                                                      std::size_t response_bytes);

[[nodiscard]] std::chrono::microseconds reset_time(const ReaderModel& model);

// A running total of modelled reader time over exchanges and resets.
class ModelledTime {
 public:
  explicit ModelledTime(ReaderModel model = {}) : model_(model) {}

  // Each returns what it added to total().
  std::chrono::microseconds add_exchange(std::size_t command_bytes, std::size_t response_bytes);
  std::chrono::microseconds add_reset();

  [[nodiscard]] std::chrono::microseconds total() const { return total_; }
  [[nodiscard]] std::size_t exchanges() const { return exchanges_; }
  [[nodiscard]] std::size_t resets() const { return resets_; }
  // APDU bytes of every exchange, command and response, without frame overhead.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  [[nodiscard]] const ReaderModel& model() const { return model_; }

  // Back to zero; the model stays.
  void clear();

 private:
  ReaderModel model_;
  std::chrono::microseconds total_{0};
  std::size_t exchanges_ = 0;
  std::size_t resets_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace vfob
