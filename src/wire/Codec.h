#pragma once
// The message codec: a record to the bytes of its body and frame, and back. Pure functions; the
// socket side lives elsewhere (FrameReader.h, Transfer.h).
//
// Body: u32 body length (the whole body, these 4 bytes included), u8 kind, then the kind's fields.
// Frame: u32 cipher length, then the body enciphered from the start of the key stream.

#include "Cipher.h"
#include "Packet.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr uint32_t kDefaultMaxFrameBytes = 64u * 1024 * 1024; // after login (a setting)
inline constexpr uint32_t kLoginMaxFrameBytes = 65536;               // before login
inline constexpr size_t kFramePrefixBytes = 4;

// What an empty name of kinds 4 and 6 reads as.
inline constexpr const char* kAnonymousName = "Anonymous";

// The trace line of every encoding and decoding failure.
inline constexpr const char* kCodecFailureLine = "Fatal internal socket error, catching and recovering\n";
// Writes that line through the debug trace; never throws. A peer can cause failures at will, so at
// most one line is written per interval: the failures meanwhile are counted, and the next line
// stands for all of them, "Fatal internal socket error, catching and recovering (N times since the
// last line)\n". A line for a single failure is the plain line.
void TraceCodecFailure() noexcept;
inline constexpr std::chrono::milliseconds kCodecTraceInterval{1000};
// The least time between two of those lines (0: a line for every failure). Starts afresh: the next
// failure is traced at once, and nothing held back is reported.
void SetCodecTraceInterval(std::chrono::milliseconds interval);
// Writes the line for the failures held back since the last line, if any (for a caller that has a
// timer); a failure after it is traced at once.
void FlushCodecTrace() noexcept;

// Encodes the body of a record into body (replacing what it held). Fails, with the trace line, for
// an unknown kind or a record that cannot travel (m_bTruncated; a data view missing for its count
// or, when it points into m_data, running past its end; a buffer of kind 10 over 65,535 bytes);
// body is then empty.
bool EncodeBody(const CPacket& packet, std::vector<uint8_t>& body);

struct DecodeResult {
    bool bComplete = false;  // every field was decoded; false after a failure (trace line written)
    bool bCanonical = false; // encoding the record again gives exactly the decoded body
};

// Decodes a deciphered body into a freshly constructed record. A body shorter than 5 bytes has no
// kind byte: the kind reads as 0. On a failure the record keeps the kind and the fields decoded
// before it (a name of kinds 4 and 6 left unread reads as "Anonymous"). A kind 7 data length that
// would make a body over nMaxBodyBytes counts as a failure.
//
// Every count is a claim checked against the body: the record never holds more than the body
// does, give or take a few fields read as zeros where the body ends. A counted run of bytes that
// the body ends inside keeps only the bytes present and sets m_bTruncated: such a record is acted
// on as usual (its control payload reads the missing bytes as zeros) but is never forwarded,
// since the sender's message never arrived whole. Decoding and encoding agree on texts: a
// decoded text holds no NUL and an empty one travels with count 0, so encoding a decoded record
// and decoding that again gives the same record.
DecodeResult DecodeBody(std::span<const uint8_t> body, CPacket& packet, uint32_t nMaxBodyBytes = kDefaultMaxFrameBytes);

// The frame of a record: its m_sourceFrame when it has one, otherwise a new encoding, enciphered
// with cipher. Null when the record cannot be encoded (the trace line was written).
SharedFrame EncodeFrame(const CPacket& packet, CCipher& cipher = WireCipher());

// Deciphers and decodes a whole frame (prefix included) into a fresh record. When the body is
// canonical the record keeps the frame as m_sourceFrame. A frame with cipher length 0, or with
// fewer cipher bytes than its length says, yields no record (kind stays 0, false); otherwise
// returns true. m_sourceFrame is enciphered with cipher: forward it only under the same key.
bool DecodeFrame(const SharedFrame& frame, CPacket& packet, CCipher& cipher = WireCipher(),
                 uint32_t nMaxBodyBytes = kDefaultMaxFrameBytes);

// The same, reading only what the relay acts on. The byte runs a relay only forwards (the data
// block of kind 7, the two buffers of kind 10) are neither deciphered nor copied when the frame
// can travel as it came: the record then keeps m_sourceFrame, its runs stay empty and
// m_bRunsSkipped is set. Any other frame is decoded in full, exactly as DecodeFrame does, so the
// record is the one DecodeFrame gives but for the runs of a forwardable frame.
bool DecodeFrameForRouting(const SharedFrame& frame, CPacket& packet, CCipher& cipher = WireCipher(),
                           uint32_t nMaxBodyBytes = kDefaultMaxFrameBytes);
