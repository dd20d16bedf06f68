// The program's working state shared by every concern of the main window and the dialog.
#pragma once

#include "protocol/frame.h"
#include "protocol/receiver.h"
#include "protocol/speed_table.h"

#include <cstdint>

namespace ssi {

struct SessionState {
  std::int32_t OutputMode = 1;
  std::int32_t NumOfTurns = 4096;
  // Equals NumOfTurns times 4096 with these defaults: 4096 * 4096 = 16777216.
  std::int32_t FullScaleCount = 16777216;
  std::int32_t Param4Value = 4096;
  std::int32_t DeviceType = DeviceNone;
  std::int32_t ProgrammedFlag = 0;
  std::int32_t PositionCounter = 1;
  std::int32_t ChainAfterDeviceType = 0;
  std::int32_t ChainAfterOutputMode = 0;
  std::int32_t ChainAfterTurns = 0;
  std::int32_t ChainAfterFullScale = 0;
  std::int32_t ChainAfterProgrammed = 0;
  std::int32_t WriteAfterOutputMode = 0;
  std::int32_t WriteAfterTurns = 0;
  std::int32_t WriteAfterFullScale = 0;
  std::int32_t RefreshPending = 0;
  // At 1, sent and received frames are reported to the link observer as cyclic.
  std::int32_t CyclicPending = 0;
  std::int32_t MinCyclePeriodMs = 15;
  std::int32_t EncoderReady = 0;
  RxBufferType RxBuffer{};
  // Bytes collected in RxBuffer; feedByte resets it to 0 when it hands out a frame, whose bytes
  // stay until the next ones overwrite them.
  std::int32_t RxCount = 0;
  // A BaudSetting, here 7, not a rate in bit/s.
  std::int32_t BaudRateIndex = br9600;
  std::int32_t SelectedPortIndex = 0;
};

} // namespace ssi
