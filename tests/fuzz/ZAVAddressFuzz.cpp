// Feeds arbitrary bytes through the path a received announcement takes: UTF-8 decoding, XML
// parsing, reading the address record, writing it back and reading that again.
#include "ZAVAddress.h"
#include "ZAVLogging.h"
#include "ZAVExceptions.h"
#include "ZAVIPAddress.h"
#include "ZAVMetadata.h"
#include "ZAVText.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Reading back gives the same record unless a name holds a control character other than tab and
// line feed: a carriage return comes back as a line feed, the others cannot be read at all.
bool RoundTripPromised(const zav::ZAVAddress& record) {
    for (char c : record.ToString()) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
            return false;
        }
    }
    return true;
}

std::unique_ptr<zav::ZAVAddress> ReadRecord(const std::string& text) {
    try {
        return zav::ZAVAddress::FromXML(text);
    } catch (const zav::ZAVFormatException&) {
    } catch (const zav::ZAVOverflowException&) {
    } catch (const zav::ZAVIndexOutOfRangeException&) {
    }
    return nullptr;
}

} // namespace

// What is fuzzed here is not the log: without a log file every line is dropped at once, instead
// of every rejected input queueing a line for the writer thread.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zav::ZAVLogging::SetFilename("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = zav::ZAVText::DecodeUtf8(data, size);
    Check(zav::ZAVText::IsWellFormedUtf8(text), "decoded text is well-formed");
    Check(zav::ZAVText::DecodeUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size()) ==
              text,
          "decoding well-formed text changes nothing");

    (void)zav::ZAVMetadataUtils::TryParse(
        std::string_view(reinterpret_cast<const char*>(data), size));

    if (const auto address = zav::ZAVIPAddress::TryParse(text)) {
        const auto again = zav::ZAVIPAddress::TryParse(address->ToString());
        Check(again && *again == *address, "an address text reads back as the same address");
    }

    const auto record = ReadRecord(text);
    if (!record) {
        return 0;
    }
    // Records read from XML are always writable: a cut never leaves half a surrogate pair.
    const std::string xml = record->ToXML();
    if (!RoundTripPromised(*record)) {
        return 0;
    }
    const auto back = ReadRecord(xml);
    Check(back != nullptr, "a written record reads back");
    Check(back->ToString() == record->ToString(), "same full name");
    Check(back->Port == record->Port, "same port");
    Check(back->Addresses == record->Addresses, "same addresses");
    Check(back->Removed == record->Removed, "same withdrawal flag");
    Check(back->ToXML() == xml, "same text written again");
    return 0;
}
