// Shared by the fake companion and codec libraries and the tests that drive
// them. Each fake library holds one state record, reached through its
// exported FakeFilterStateOf / FakeCodecStateOf; a test opens the same file
// with dlopen, so it sees the very object the kernel's loader maps.
#ifndef KV_FAKE_STATE_H
#define KV_FAKE_STATE_H

#include <atomic>
#include <cstdint>

#include "kvrecords.h"

namespace fake {

// An answer of this value means "judge the bytes as the real companion would".
inline constexpr int32_t kSniff = 0x7fffffff;
inline constexpr int32_t kMaxSeeks = 8;
inline constexpr int32_t kRecordedBytes = 64;

// Called inside fltInfo / fltLoad while the caller's window is installed; its
// answer is the entry's answer. When set, the fake touches nothing else but
// its call counter, so it may run on several threads at once.
typedef KV_RESULT (*Hook)(void* request, void* context);

struct Seek {
  int64_t offset;
  int32_t origin;
};

struct FilterState {
  // Told by the test.
  int32_t infoAnswer = kSniff;
  int32_t loadAnswer = kSniff;
  int32_t freeDataAnswer = SUCCESS;
  void* leaveFilterData = nullptr;  // put into a present FilterDataRecord
  Hook infoHook = nullptr;
  Hook loadHook = nullptr;
  void* hookContext = nullptr;
  int32_t seekCount = 0;  // seeks made after the first read, answers recorded
  Seek seeks[kMaxSeeks] = {};

  // Recorded.
  std::atomic<int32_t> infoCalls{0};
  std::atomic<int32_t> loadCalls{0};
  std::atomic<int32_t> freeCalls{0};
  void* freedData = nullptr;
  int64_t entryPosition = 0;  // where the handle stood when the call came (after the open, for fltLoad)
  int64_t rewindAnswer = 0;   // fltInfo: its seek to 0 from the start
  uint8_t bytes[kRecordedBytes] = {};
  int64_t bytesRead = 0;      // first read: from 0 for fltInfo, from the open position for fltLoad
  int64_t sizeAnswer = 0;     // seek to 0 from the end
  int64_t seekAnswers[kMaxSeeks] = {};
  uint8_t afterSeekBytes[8] = {};  // read after the last configured seek
  int64_t afterSeekRead = 0;
  char openedName[KV_MAX_PATH * 3] = {};  // fltLoad: the name it opened, UTF-8
  KV_HANDLE openedHandle = KV_INVALID_HANDLE;
  int32_t closeAnswer = -12345;
  int32_t widthSeen = 0;      // FileInfo.Width when the call came
};

struct CodecState {
  // Told by the test.
  int32_t distillAnswer = SUCCESS;
  int32_t drawAnswer = SUCCESS;
  bool writePdf = true;

  // Recorded.
  std::atomic<int32_t> distillCalls{0};
  std::atomic<int32_t> drawCalls{0};
  std::atomic<int32_t> freeCalls{0};
  uint32_t inputSize = 0, optionsSize = 0, outputSize = 0;
  uint32_t loadFlag = 0;
  char inputName[KV_MAX_PATH * 3] = {};
  char outputName[KV_MAX_PATH * 3] = {};
  uint8_t inputBytes[kRecordedBytes] = {};
  int64_t inputRead = 0;
  bool redirectionNative = false;  // the thread's redirection was the kernel's own during the call
  uint32_t inputMode = 0, outputMode = 0;  // permission bits of the two files during the call
  uint64_t drawTarget = 0;
  void* document = nullptr;
  void* freedDocument = nullptr;
};

}  // namespace fake

#endif
