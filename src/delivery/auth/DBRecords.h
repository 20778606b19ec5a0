#pragma once
#include <QByteArray>
#include <QIODevice>
#include <cstdint>
#include <memory>
#include <vector>

// The record stream of the directory: records one after another, each a name
// length and a data length (16-bit unsigned, little-endian), the name bytes
// and the data bytes.

class TDBRecord {
public:
  QByteArray Name;
  QByteArray Data;
  uint16_t DataSize = 0;
  // The data as an 8-bit string.
  const QByteArray& DataS() const { return Data; }
  // The first eight data bytes as a double (0 when shorter).
  double DataF = 0;
  // The first four data bytes as a 32-bit integer (0 when shorter).
  int32_t DataI = 0;
};

// Reads one record after another from bytes in memory without copying them
// first; never reads past the end.
class TDBRecordReader {
public:
  explicit TDBRecordReader(const QByteArray& AStream) : FStream(AStream) {}
  bool AtEnd() const { return FPos >= FStream.size(); }
  // The next record; a header or body cut off by the end of the stream
  // throws AuthWire::EAuthFormat.
  void Next(TDBRecord& ARecord);

private:
  const QByteArray& FStream;
  qsizetype FPos = 0;
};

// Every record from the device's position to its end. The stream must hold at
// least one record; a record announcing more bytes than remain throws
// AuthWire::EAuthFormat.
std::vector<std::unique_ptr<TDBRecord>> ParseDBRecords(QIODevice& AStream);

// Appends one record (for a sending server); a name or data longer than
// 65535 bytes throws std::length_error.
void AppendDBRecord(QByteArray& AStream, const QByteArray& AName, const QByteArray& AData);
