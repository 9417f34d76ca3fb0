// A parser of Python literals for size texts such as "(224, 224)" or "[320, 480]".
// It reads constants and displays only; any name, call or operator is refused, so no
// text can run code.
#include <string>
#include <vector>

#include "utilities.h"

namespace utilities {

namespace {

// Each bracket level adds one to the depth, and the outermost value has depth 0. An item inside
// 100 brackets is still read and one inside 101 is refused.
constexpr int kMaxDepth = 100;  // nesting beyond this is refused rather than recursed into

// Recursive descent over one text with a single cursor, i_, which only moves forward. An instance
// therefore parses once.
class Parser {
public:
    Parser(std::u32string text, py::handle original) : s_(std::move(text)), original_(original) {}

    py::object parse() {
        skip_space();
        if (at_end()) fail();
        // The top level is read like the inside of parentheses, so "224, 224" gives the tuple
        // (224, 224) and "224" the plain integer.
        py::object value = sequence(U'\0', 0);
        skip_space();
        // Whatever the grammar did not consume is refused here, such as the second number in "1
        // 2".
        if (!at_end()) fail();
        return value;
    }

private:
    std::u32string s_;
    // Borrowed and used only for the error text; the caller's object has to outlive the parser.
    py::handle original_;
    size_t i_ = 0;

    // Callers rely on this not returning: hex_digits, for one, has no digit value to go on with
    // after it.
    [[noreturn]] void fail() {
        kit::raise(PyExc_ValueError, "input_size is not a literal: " + py::repr(original_).cast<std::string>());
    }
    bool at_end() const { return i_ >= s_.size(); }
    // Gives '\0' past the end, so comparisons with a real character simply fail there and need no
    // bounds check of their own.
    char32_t peek() const { return at_end() ? U'\0' : s_[i_]; }
    void skip_space() {
        while (!at_end() && (s_[i_] == U' ' || s_[i_] == U'\t' || s_[i_] == U'\n' || s_[i_] == U'\r' ||
                             s_[i_] == U'\f' || s_[i_] == U'\v'))
            ++i_;
    }
    static bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
    static bool is_word(char32_t c) {
        // Everything beyond ASCII counts as a word character, so value takes in a non-ASCII name
        // whole and then refuses it.
        return is_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' || c > 0x7f;
    }

    // Items separated by commas up to `closer` (or the end of the text when it is '\0');
    // `comma` tells whether any comma was read.
    std::vector<py::object> items(char32_t closer, int depth, bool& comma) {
        std::vector<py::object> out;
        comma = false;
        while (true) {
            skip_space();
            // Checked again after each comma, which is what permits a trailing one as in "[1,
            // 2,]". The closer itself is left for expect to consume.
            if (closer ? peek() == closer : at_end()) break;
            out.push_back(value(depth));
            skip_space();
            if (peek() != U',') break;
            comma = true;
            ++i_;
        }
        return out;
    }

    static py::tuple as_tuple(const std::vector<py::object>& v) {
        py::tuple t(v.size());
        for (size_t k = 0; k < v.size(); ++k) t[k] = v[k];
        return t;
    }

    // Without a comma a single item stands for itself, as in parentheses.
    py::object sequence(char32_t closer, int depth) {
        bool comma = false;
        std::vector<py::object> v = items(closer, depth, comma);
        // "(5)" gives 5, "(5,)" a tuple of one, and "()" an empty tuple because no item was read.
        if (!comma && v.size() == 1) return v[0];
        return std::move(as_tuple(v));
    }

    void expect(char32_t closer) {
        skip_space();
        if (peek() != closer) fail();
        ++i_;
    }

    // Picks the form by the first character and leaves the cursor just after the value. Anything
    // unmatched, including "{" and unknown words, reaches the final fail.
    py::object value(int depth) {
        if (depth > kMaxDepth) fail();
        skip_space();
        char32_t c = peek();
        if (c == U'(') {
            ++i_;
            py::object v = sequence(U')', depth + 1);
            expect(U')');
            return v;
        }
        if (c == U'[') {
            ++i_;
            bool comma = false;
            std::vector<py::object> v = items(U']', depth + 1, comma);
            expect(U']');
            py::list out;
            for (auto& item : v) out.append(item);
            return std::move(out);
        }
        if (c == U'\'' || c == U'"') return string();
        if (c == U'+' || c == U'-') {
            ++i_;
            skip_space();
            // A sign must be followed by a number, with spaces allowed between: "- 5" is read,
            // while "--5" and "-True" are refused.
            if (!(is_digit(peek()) || (peek() == U'.' && is_digit(at(i_ + 1))))) fail();
            py::object n = number();
            return c == U'-' ? py::reinterpret_steal<py::object>(check(PyNumber_Negative(n.ptr()))) : n;
        }
        if (is_digit(c) || (c == U'.' && is_digit(at(i_ + 1)))) return number();
        if (is_word(c)) {
            size_t start = i_;
            while (!at_end() && is_word(s_[i_])) ++i_;
            std::u32string word = s_.substr(start, i_ - start);
            if (word == U"True") return py::bool_(true);
            if (word == U"False") return py::bool_(false);
            if (word == U"None") return py::none();
        }
        fail();
    }

    char32_t at(size_t k) const { return k < s_.size() ? s_[k] : U'\0'; }
    static PyObject* check(PyObject* o) {
        if (!o) throw py::error_already_set();
        return o;
    }

    // Collects a generous token and leaves the strict check to Python's own conversions. Callers
    // make sure it starts with a digit, or with a point before a digit, so the token is not empty.
    py::object number() {
        size_t start = i_;
        bool prefixed = s_[i_] == U'0' && (at(i_ + 1) == U'x' || at(i_ + 1) == U'X' || at(i_ + 1) == U'o' ||
                                           at(i_ + 1) == U'O' || at(i_ + 1) == U'b' || at(i_ + 1) == U'B');
        bool real = false;
        while (!at_end()) {
            char32_t c = s_[i_];
            if (is_word(c) && c <= 0x7f) {
                // After a base prefix "e" is an ordinary digit: "0x1e" is the integer 30, while
                // "1e3" is a float.
                if (!prefixed && (c == U'e' || c == U'E')) {
                    real = true;
                    // Steps onto the exponent's sign, so that the increment below passes it and
                    // "1e-5" stays one token.
                    if (at(i_ + 1) == U'+' || at(i_ + 1) == U'-') ++i_;
                }
                ++i_;
            } else if (c == U'.' && !prefixed) {
                real = true;
                ++i_;
            } else {
                break;
            }
        }
        std::string token;
        for (size_t k = start; k < i_; ++k) token.push_back(static_cast<char>(s_[k]));
        // Refuses imaginary numbers and a trailing underscore before any conversion.
        if (token.back() == 'j' || token.back() == 'J' || token.back() == '_') fail();
        PyObject* v = nullptr;
        if (real) {
            py::str text(token);
            v = PyFloat_FromString(text.ptr());
        } else {
            char* end = nullptr;
            // Base 0 follows Python's source rules: prefixes and inner underscores are read
            // ("1_000" is 1000), but "010" is an error.
            v = PyLong_FromString(token.c_str(), &end, 0);
            if (v && end != token.c_str() + token.size()) {
                Py_DECREF(v);
                v = nullptr;
            }
        }
        if (!v) {
            // The conversion's own error is dropped so that the caller gets the one ValueError
            // naming the whole text.
            PyErr_Clear();
            fail();
        }
        return py::reinterpret_steal<py::object>(v);
    }

    // Reads exactly `count` digits and fails on fewer. Four digits at most are asked for at a
    // time, which keeps the result within int.
    int hex_digits(size_t count) {
        int value = 0;
        for (size_t k = 0; k < count; ++k) {
            char32_t c = peek();
            int d;
            if (c >= U'0' && c <= U'9')
                d = static_cast<int>(c - U'0');
            else if (c >= U'a' && c <= U'f')
                d = static_cast<int>(c - U'a') + 10;
            else if (c >= U'A' && c <= U'F')
                d = static_cast<int>(c - U'A') + 10;
            else
                fail();
            value = value * 16 + d;
            ++i_;
        }
        return value;
    }

    // Reads one quoted text, starting on its quote. Neighbouring texts are not joined, so 'a' 'b'
    // is refused, and so are triple quotes.
    py::object string() {
        char32_t quote = s_[i_++];
        std::u32string out;
        while (true) {
            if (at_end()) fail();
            char32_t c = s_[i_++];
            if (c == quote) break;
            if (c == U'\n' || c == U'\r') fail();
            if (c != U'\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) fail();
            char32_t e = s_[i_++];
            switch (e) {
                case U'\n': break;  // line continuation
                case U'\\': out.push_back(U'\\'); break;
                case U'\'': out.push_back(U'\''); break;
                case U'"': out.push_back(U'"'); break;
                case U'a': out.push_back(U'\a'); break;
                case U'b': out.push_back(U'\b'); break;
                case U'f': out.push_back(U'\f'); break;
                case U'n': out.push_back(U'\n'); break;
                case U'r': out.push_back(U'\r'); break;
                case U't': out.push_back(U'\t'); break;
                case U'v': out.push_back(U'\v'); break;
                case U'x': out.push_back(static_cast<char32_t>(hex_digits(2))); break;
                case U'u': out.push_back(static_cast<char32_t>(hex_digits(4))); break;
                case U'U': {
                    // Eight digits could overflow the int of hex_digits, hence two halves:
                    // \U0001F600 gives 0x1 and 0xF600, joined to 0x1F600.
                    unsigned hi = static_cast<unsigned>(hex_digits(4));
                    unsigned lo = static_cast<unsigned>(hex_digits(4));
                    unsigned cp = (hi << 16) | lo;
                    if (cp > 0x10FFFF) fail();
                    out.push_back(static_cast<char32_t>(cp));
                    break;
                }
                default:
                    if (e >= U'0' && e <= U'7') {
                        unsigned cp = static_cast<unsigned>(e - U'0');
                        // Up to two more octal digits follow the first: \101 goes 1, 8, 65, which
                        // is "A".
                        for (int k = 0; k < 2 && peek() >= U'0' && peek() <= U'7'; ++k)
                            cp = cp * 8 + static_cast<unsigned>(s_[i_++] - U'0');
                        out.push_back(static_cast<char32_t>(cp));
                    } else {
                        // Unknown escapes keep their backslash, as Python's do.
                        out.push_back(U'\\');
                        out.push_back(e);
                    }
            }
        }
        return py::reinterpret_steal<py::object>(
            check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()))));
    }
};

// One element per code point, so the cursor counts characters and not bytes. The buffer is
// Python's allocation and is released with PyMem_Free once copied.
std::u32string code_points(py::handle text) {
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buf) throw py::error_already_set();
    std::u32string out(reinterpret_cast<char32_t*>(buf), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(buf);
    return out;
}

}  // namespace

// The result is built from int, float, bool, None, str, list and tuple only; text outside that
// grammar raises ValueError.
py::object parse_literal(py::handle text) { return Parser(code_points(text), text).parse(); }

}  // namespace utilities
