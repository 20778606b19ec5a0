#pragma once
#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include "server/util/DateTime.h"

// An event handler in the style of a method pointer: some code bound to an
// object. Handler lists tell handlers apart by their code only (assigning the
// same code again removes it), so every handler carries a comparable identity:
//  - made from (object, member function): the member function pointer itself;
//  - made from a plain function: the function's address;
//  - made from any callable with an explicit key: that key pointer.
// The bound object never takes part in the comparison.
template <class... Args>
class TEventHandler {
public:
  TEventHandler() = default;
  TEventHandler(std::nullptr_t) {}

  template <class Obj, class Base, class R, class... P>
  TEventHandler(Obj* obj, R (Base::*method)(P...))
      : FCode(typeid(method)), FFn([obj, method](Args... a) {
          (obj->*method)(std::forward<Args>(a)...);
        }) {
    static_assert(sizeof(method) <= sizeof(FBytes));
    std::memcpy(FBytes.data(), &method, sizeof(method));
    FSize = sizeof(method);
  }

  template <class Obj, class Base, class R, class... P>
  TEventHandler(const Obj* obj, R (Base::*method)(P...) const)
      : FCode(typeid(method)), FFn([obj, method](Args... a) {
          (obj->*method)(std::forward<Args>(a)...);
        }) {
    static_assert(sizeof(method) <= sizeof(FBytes));
    std::memcpy(FBytes.data(), &method, sizeof(method));
    FSize = sizeof(method);
  }

  TEventHandler(void (*fn)(Args...)) : FCode(typeid(fn)), FFn(fn) {
    std::memcpy(FBytes.data(), &fn, sizeof(fn));
    FSize = sizeof(fn);
    if (!fn) FFn = nullptr;
  }

  // Any callable, identified by `key` (for example the address of a static
  // object or of the owner's member that holds the lambda).
  static TEventHandler Keyed(const void* key, std::function<void(Args...)> fn) {
    TEventHandler h;
    h.FCode = typeid(const void*);
    std::memcpy(h.FBytes.data(), &key, sizeof(key));
    h.FSize = sizeof(key);
    h.FFn = std::move(fn);
    return h;
  }

  explicit operator bool() const { return static_cast<bool>(FFn); }
  void operator()(Args... a) const {
    if (FFn) FFn(std::forward<Args>(a)...);
  }
  // Same code, whatever object it is bound to. Two empty handlers are equal.
  bool SameCode(const TEventHandler& o) const {
    if (!FFn || !o.FFn) return !FFn && !o.FFn;
    return FCode == o.FCode && FSize == o.FSize && std::memcmp(FBytes.data(), o.FBytes.data(), FSize) == 0;
  }

private:
  std::type_index FCode{typeid(void)};
  std::array<unsigned char, 2 * sizeof(void*)> FBytes{};
  size_t FSize = 0;
  std::function<void(Args...)> FFn;
};

// One framed packet. Also the element of the request and response queues of
// queue devices.
struct TPack {
  TDateTime TimeStamp = 0;
  QByteArray Data;  // the packet bytes; empty for an empty packet
  QByteArray Info;  // a second block; our automata leave it empty
  bool Formatted = false;  // requests: whether the line ending is still to be added
  bool Truncated = false;  // responses: the line was cut at the line cap

  int32_t DataSize() const { return static_cast<int32_t>(Data.size()); }
};
using PPack = TPack*;

class TCustomAutomata;
using TPacketEvent = TEventHandler<TCustomAutomata*>;
using TUnknownDataEvent = TEventHandler<TCustomAutomata*, const char*, int32_t>;

// A version mismatch between framework layers is a programming error; it
// stops the caller with this exception carrying the given text.
[[noreturn]] void AutomataAssertFailed(const char* text);

// Cuts the byte stream of a connection into packets and gives outgoing
// commands their line ending. Used by one thread at a time.
class TCustomAutomata {
public:
  TCustomAutomata();
  virtual ~TCustomAutomata();
  TCustomAutomata(const TCustomAutomata&) = delete;
  TCustomAutomata& operator=(const TCustomAutomata&) = delete;

  QString Name() const { return GetName(); }
  uint32_t Ver() const { return GetVer(); }

  uint8_t DataSkip() const { return FDataSkip; }
  void SetDataSkip(uint8_t v) { FDataSkip = v; }

  const TPacketEvent& OnPacket() const { return FOnPacket; }
  // Changes the handler only when the new one's code differs from the current one.
  void SetOnPacket(const TPacketEvent& h);
  const TUnknownDataEvent& OnUnknownData() const { return FOnUnknownData; }
  void SetOnUnknownData(const TUnknownDataEvent& h) { FOnUnknownData = h; }

  int PacketCount() const { return static_cast<int>(FPackets.size()); }
  // The packet at index, or nullptr outside the list. Valid only during OnPacket.
  PPack GetPacket(int index) const;
  // During OnPacket: takes the completed packets over (the list is empty
  // afterwards), so that a queue keeps them without copying each line.
  std::vector<std::unique_ptr<TPack>> TakePackets();

  // Feeds one received chunk byte by byte, then flushes the completed packets.
  virtual void OnData(const char* AData, int32_t ADataSize);
  void OnData(const QByteArray& AData) { OnData(AData.constData(), static_cast<int32_t>(AData.size())); }
  // Hands the completed packets to OnPacket and frees them, then the unknown bytes.
  virtual void Flush();
  // Back to the start state; a partial line and pending packets are dropped.
  void Clear();

  // The command with its framing added.
  virtual QByteArray FormatCommand(const char* ACommand, int32_t ACommandSize) = 0;
  QByteArray FormatCommand(const QByteArray& ACommand) {
    return FormatCommand(ACommand.constData(), static_cast<int32_t>(ACommand.size()));
  }

protected:
  virtual PPack NewPacket();
  virtual void Reset() {}
  // Consumes the byte at p (start..end is the chunk). Setting stop ends the chunk early.
  virtual void ProcessByte(const char* p, const char* start, const char* end, bool& stop) = 0;
  virtual void AddUnknown(uint8_t b);
  virtual QString GetName() const;
  virtual uint32_t GetVer() const;

private:
  void FreePackets();

  uint8_t FDataSkip = 0;
  std::vector<std::unique_ptr<TPack>> FPackets;
  // The time stamp of the packets of the chunk being fed (0: not read yet).
  // All lines of one read arrived together; the clock is read once for them.
  TDateTime FChunkStamp = 0;
  TPacketEvent FOnPacket;
  std::vector<uint8_t> FUnknownData;
  int32_t FUDataPos = 0;
  TUnknownDataEvent FOnUnknownData;
};

// The longest line a line automaton keeps. A peer sending an endless line
// gets it cut here; the rest of that line up to its end is dropped.
constexpr int32_t MaxLineLength = 1024 * 1024;

// The line buffer shared by the line automata: grows as needed up to its
// limit (MaxLineLength unless the owner sets another), and is reused line
// after line; only a line longer than MaxLineLength gives its room back.
class TLineBuffer {
public:
  TLineBuffer() { FData.reserve(256); }
  // Appends b; false when the line is full and b was dropped.
  bool Append(uint8_t b) {
    if (Full()) {
      FTruncated = true;
      return false;
    }
    FData.push_back(b);
    return true;
  }
  // Appends n bytes at once; what does not fit is dropped (and marks the line).
  void Append(const char* p, int32_t n) {
    if (n <= 0) return;
    const int32_t room = FLimit - Size();
    if (n > room) {
      FTruncated = true;
      n = room > 0 ? room : 0;
    }
    FData.insert(FData.end(), reinterpret_cast<const uint8_t*>(p),
                 reinterpret_cast<const uint8_t*>(p) + n);
  }
  bool Full() const { return static_cast<int32_t>(FData.size()) >= FLimit; }
  void DropLast() {
    if (!FData.empty()) FData.pop_back();
  }
  int32_t Size() const { return static_cast<int32_t>(FData.size()); }
  bool Truncated() const { return FTruncated; }
  QByteArray Bytes() const {
    return QByteArray(reinterpret_cast<const char*>(FData.data()), static_cast<qsizetype>(FData.size()));
  }
  void Clear() {
    FData.clear();
    if (FData.capacity() > static_cast<size_t>(MaxLineLength)) {
      std::vector<uint8_t>().swap(FData);
      FData.reserve(256);
    }
    FTruncated = false;
  }
  int32_t Limit() const { return FLimit; }
  void SetLimit(int32_t ALimit) { FLimit = ALimit > 0 ? ALimit : MaxLineLength; }

private:
  std::vector<uint8_t> FData;
  bool FTruncated = false;
  int32_t FLimit = MaxLineLength;
};
