// Text built in a buffer of fixed size, for the crash path: no allocation, no locale, no
// stdio, so it may run in a signal handler or on a crashed thread.
#ifndef WCRASHHANDLER_GUARD_FIXED_TEXT_H
#define WCRASHHANDLER_GUARD_FIXED_TEXT_H

#include <cstddef>
#include <cstdint>

namespace wcrash {
namespace guard {

template <size_t Capacity>
class FixedText {
public:
    FixedText() { data_[0] = '\0'; }

    const char* c_str() const { return data_; }
    size_t size() const { return length_; }
    // False once anything did not fit; what fitted stays.
    bool complete() const { return !overflow_; }
    void clear() {
        length_ = 0;
        overflow_ = false;
        data_[0] = '\0';
    }

    FixedText& append(const char* text, size_t length) {
        for (size_t i = 0; i < length; ++i) put(text[i]);
        return *this;
    }
    FixedText& append(const char* text) {
        while (*text) put(*text++);
        return *this;
    }
    // "%d" of a signed 32-bit value.
    FixedText& appendDecimal(int64_t value) {
        char digits[24];
        size_t count = 0;
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0) put('-');
        while (count) put(digits[--count]);
        return *this;
    }
    // Upper-case hexadecimal, zero-filled to at least minDigits ("%08X" with 8).
    FixedText& appendHex(uint64_t value, int minDigits) {
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        } while (value);
        for (int i = count; i < minDigits; ++i) put('0');
        while (count) put(digits[--count]);
        return *this;
    }

private:
    void put(char c) {
        if (length_ + 1 >= Capacity) {
            overflow_ = true;
            return;
        }
        data_[length_++] = c;
        data_[length_] = '\0';
    }

    char   data_[Capacity];
    size_t length_ = 0;
    bool   overflow_ = false;
};

}  // namespace guard
}  // namespace wcrash

#endif
