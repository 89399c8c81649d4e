/*
 * Estimates how long an APDU exchange takes over a modelled reader link. Each direction is split
 * into frames, the frames give the bytes on air, and those give a duration to which the fixed
 * overhead is added. ModelledTime sums such durations along with resets. The functions do not call
 * is_valid themselves, so the model must satisfy it beforehand.
 */
#include "vfob/reader_model.hpp"

#include <cmath>

namespace vfob {

bool is_valid(const ReaderModel& model) {
  return model.bit_rate > 0 && std::isfinite(model.bit_rate) && model.bits_per_byte > 0 &&
         model.frame_overhead_bytes >= 0 && model.ack_bytes >= 0 &&
         model.exchange_overhead.count() >= 0 && model.reset_time.count() >= 0 &&
         model.frame_size > model.frame_overhead_bytes;
}

std::size_t frames_for(const ReaderModel& model, std::size_t apdu_bytes) {
  // Relies on frame_size being above frame_overhead_bytes, since room is the divisor below.
  const auto room = static_cast<std::size_t>(model.frame_size - model.frame_overhead_bytes);
  if (apdu_bytes == 0) return 1;
  // Rounds up: 254 bytes with room for 253 give (254 + 252) / 253 = 2.
  return (apdu_bytes + room - 1) / room;
}

std::size_t bytes_on_air(const ReaderModel& model, std::size_t apdu_bytes) {
  const std::size_t frames = frames_for(model, apdu_bytes);
  const auto overhead = static_cast<std::size_t>(model.frame_overhead_bytes);
  const auto ack = static_cast<std::size_t>(model.ack_bytes);
  // A chain of n frames has n - 1 acknowledgements; frames_for returns at least 1, so the
  // subtraction cannot wrap.
  return apdu_bytes + frames * overhead + (frames - 1) * ack;
}

std::chrono::microseconds exchange_time(const ReaderModel& model, std::size_t command_bytes,
                                        std::size_t response_bytes) {
  const std::size_t on_air = bytes_on_air(model, command_bytes) + bytes_on_air(model, response_bytes);
  const double seconds = static_cast<double>(on_air) * model.bits_per_byte / model.bit_rate;
  return model.exchange_overhead + std::chrono::microseconds(std::llround(seconds * 1e6));
}

std::chrono::microseconds reset_time(const ReaderModel& model) { return model.reset_time; }

std::chrono::microseconds ModelledTime::add_exchange(std::size_t command_bytes, std::size_t response_bytes) {
  const auto time = exchange_time(model_, command_bytes, response_bytes);
  total_ += time;
  ++exchanges_;
  bytes_ += command_bytes + response_bytes;
  return time;
}

std::chrono::microseconds ModelledTime::add_reset() {
  const auto time = reset_time(model_);
  total_ += time;
  ++resets_;
  return time;
}

void ModelledTime::clear() { *this = ModelledTime(model_); }

}  // namespace vfob
