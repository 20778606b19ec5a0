/*
 * Reads and writes the directory's record stream. TDBRecordReader walks bytes in memory record by
 * record with bounds checks, ParseDBRecords collects every record of a device's remaining bytes,
 * and AppendDBRecord writes one record in the same layout.
 */
#include "delivery/auth/DBRecords.h"

#include <cstring>
#include <stdexcept>

#include "delivery/auth/AuthWire.h"

namespace {
uint16_t ReadU16(const char* p) {
  // Little-endian: bytes 0x05 0x01 give 261.
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
void AppendU16(QByteArray& out, qsizetype v) {
  out.append(static_cast<char>(v & 0xFF));
  out.append(static_cast<char>((v >> 8) & 0xFF));
}
}  // namespace

void TDBRecordReader::Next(TDBRecord& ARecord) {
  const qsizetype left = FStream.size() - FPos;
  if (left < 4) throw AuthWire::EAuthFormat("directory record header cut off");
  const char* p = FStream.constData() + FPos;
  const uint16_t nameLen = ReadU16(p);
  const uint16_t dataLen = ReadU16(p + 2);
  // The sum is taken in qsizetype, so two lengths of 65535 cannot wrap.
  if (left - 4 < qsizetype(nameLen) + dataLen)
    throw AuthWire::EAuthFormat("directory record announces more bytes than remain");
  ARecord.Name = QByteArray(p + 4, nameLen);
  ARecord.Data = QByteArray(p + 4 + nameLen, dataLen);
  ARecord.DataSize = dataLen;
  ARecord.DataF = 0;
  ARecord.DataI = 0;
  // Both views copy from the data's first byte, so DataI holds the same first four bytes as DataF;
  // shorter data leaves them 0.
  if (dataLen >= 8) std::memcpy(&ARecord.DataF, p + 4 + nameLen, 8);
  if (dataLen >= 4) std::memcpy(&ARecord.DataI, p + 4 + nameLen, 4);
  FPos += 4 + nameLen + dataLen;
}

std::vector<std::unique_ptr<TDBRecord>> ParseDBRecords(QIODevice& AStream) {
  const QByteArray bytes = AStream.readAll();
  TDBRecordReader reader(bytes);
  std::vector<std::unique_ptr<TDBRecord>> out;
  // One record is read before the first test: an empty stream is cut off too.
  do {
    auto r = std::make_unique<TDBRecord>();
    reader.Next(*r);
    out.push_back(std::move(r));
  } while (!reader.AtEnd());
  return out;
}

void AppendDBRecord(QByteArray& AStream, const QByteArray& AName, const QByteArray& AData) {
  // Lengths are checked before anything is written, so a refused record leaves AStream unchanged;
  // name "ID" with data "7" appends 02 00 01 00 'I' 'D' '7'.
  if (AName.size() > 0xFFFF || AData.size() > 0xFFFF)
    throw std::length_error("directory record longer than 65535 bytes");
  AppendU16(AStream, AName.size());
  AppendU16(AStream, AData.size());
  AStream += AName;
  AStream += AData;
}
