// The kit's reader of size texts such as "(224, 224)", "[320, 480]" or "240, 320". It reads
// constants and displays only, into a small syntax tree; any name, call or operator is refused,
// so no text can run code. Two readings of the tree: the Python literal it is, and a strict
// pair of decimal integers.
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit.h"

namespace kit {
namespace size_text {

namespace {

constexpr int kMaxDepth = 100;  // nesting beyond this is refused rather than recursed into

// Thrown where the text is no literal; the caller's refusal turns it into its own error.
struct Refused {};

struct Node {
    enum Kind { Number, Text, Constant, Tuple, List };
    Kind kind = Number;
    std::string token;            // Number: the characters as written (ASCII)
    bool real = false;            // Number: a fraction or an exponent
    char32_t sign = 0;            // Number: '+' or '-' written before it, or 0
    bool sign_apart = false;      // Number: blanks between the sign and the digits
    int parens = 0;               // round brackets around the node that make no tuple
    bool bare = false;            // Tuple: the whole text, without brackets
    bool trailing_comma = false;  // Tuple, List: a comma after the last item
    std::vector<Node> items;      // Tuple, List
    py::object value;             // Text, Constant
};

class Parser {
public:
    explicit Parser(std::u32string text) : s_(std::move(text)) {}

    Node parse() {
        skip_space();
        if (at_end()) throw Refused{};
        Node root = sequence(U'\0', 0);
        skip_space();
        if (!at_end()) throw Refused{};
        return root;
    }

private:
    std::u32string s_;
    size_t i_ = 0;

    bool at_end() const { return i_ >= s_.size(); }
    char32_t peek() const { return at_end() ? U'\0' : s_[i_]; }
    char32_t at(size_t k) const { return k < s_.size() ? s_[k] : U'\0'; }
    void skip_space() {
        while (!at_end() && (s_[i_] == U' ' || s_[i_] == U'\t' || s_[i_] == U'\n' || s_[i_] == U'\r' ||
                             s_[i_] == U'\f' || s_[i_] == U'\v'))
            ++i_;
    }
    static bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
    static bool is_word(char32_t c) {
        return is_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' || c > 0x7f;
    }

    // Items separated by commas up to `closer` (or the end of the text when it is '\0').
    std::vector<Node> items(char32_t closer, int depth, bool& comma, bool& trailing) {
        std::vector<Node> out;
        comma = trailing = false;
        while (true) {
            skip_space();
            if (closer ? peek() == closer : at_end()) break;
            out.push_back(value(depth));
            trailing = false;
            skip_space();
            if (peek() != U',') break;
            comma = trailing = true;
            ++i_;
        }
        return out;
    }

    // Without a comma a single item stands for itself, as in parentheses.
    Node sequence(char32_t closer, int depth) {
        bool comma = false, trailing = false;
        std::vector<Node> v = items(closer, depth, comma, trailing);
        if (!comma && v.size() == 1) {
            if (closer) ++v[0].parens;
            return std::move(v[0]);
        }
        Node t;
        t.kind = Node::Tuple;
        t.bare = closer == U'\0';
        t.trailing_comma = trailing;
        t.items = std::move(v);
        return t;
    }

    void expect(char32_t closer) {
        skip_space();
        if (peek() != closer) throw Refused{};
        ++i_;
    }

    Node value(int depth) {
        if (depth > kMaxDepth) throw Refused{};
        skip_space();
        char32_t c = peek();
        if (c == U'(') {
            ++i_;
            Node v = sequence(U')', depth + 1);
            expect(U')');
            return v;
        }
        if (c == U'[') {
            ++i_;
            Node list;
            list.kind = Node::List;
            bool comma = false;
            list.items = items(U']', depth + 1, comma, list.trailing_comma);
            expect(U']');
            return list;
        }
        if (c == U'\'' || c == U'"') {
            Node text;
            text.kind = Node::Text;
            text.value = string();
            return text;
        }
        if (c == U'+' || c == U'-') {
            ++i_;
            const size_t after_sign = i_;
            skip_space();
            const bool apart = i_ != after_sign;
            if (!(is_digit(peek()) || (peek() == U'.' && is_digit(at(i_ + 1))))) throw Refused{};
            Node n = number();
            n.sign = c;
            n.sign_apart = apart;
            return n;
        }
        if (is_digit(c) || (c == U'.' && is_digit(at(i_ + 1)))) return number();
        if (is_word(c)) {
            size_t start = i_;
            while (!at_end() && is_word(s_[i_])) ++i_;
            std::u32string word = s_.substr(start, i_ - start);
            Node constant;
            constant.kind = Node::Constant;
            if (word == U"True") constant.value = py::bool_(true);
            if (word == U"False") constant.value = py::bool_(false);
            if (word == U"None") constant.value = py::none();
            if (constant.value) return constant;
        }
        throw Refused{};
    }

    // The characters of a number as written; their value is read only by the literal reading.
    Node number() {
        size_t start = i_;
        bool prefixed = s_[i_] == U'0' && (at(i_ + 1) == U'x' || at(i_ + 1) == U'X' || at(i_ + 1) == U'o' ||
                                           at(i_ + 1) == U'O' || at(i_ + 1) == U'b' || at(i_ + 1) == U'B');
        Node n;
        while (!at_end()) {
            char32_t c = s_[i_];
            if (is_word(c) && c <= 0x7f) {
                if (!prefixed && (c == U'e' || c == U'E')) {
                    n.real = true;
                    if (at(i_ + 1) == U'+' || at(i_ + 1) == U'-') ++i_;
                }
                ++i_;
            } else if (c == U'.' && !prefixed) {
                n.real = true;
                ++i_;
            } else {
                break;
            }
        }
        for (size_t k = start; k < i_; ++k) n.token.push_back(static_cast<char>(s_[k]));
        return n;
    }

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
                throw Refused{};
            value = value * 16 + d;
            ++i_;
        }
        return value;
    }

    py::object string() {
        char32_t quote = s_[i_++];
        std::u32string out;
        while (true) {
            if (at_end()) throw Refused{};
            char32_t c = s_[i_++];
            if (c == quote) break;
            if (c == U'\n' || c == U'\r') throw Refused{};
            if (c != U'\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) throw Refused{};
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
                    unsigned hi = static_cast<unsigned>(hex_digits(4));
                    unsigned lo = static_cast<unsigned>(hex_digits(4));
                    unsigned cp = (hi << 16) | lo;
                    if (cp > 0x10FFFF) throw Refused{};
                    out.push_back(static_cast<char32_t>(cp));
                    break;
                }
                default:
                    if (e >= U'0' && e <= U'7') {
                        unsigned cp = static_cast<unsigned>(e - U'0');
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
        PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }
};

std::u32string code_points(py::handle text) {
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buf) throw py::error_already_set();
    std::u32string out(reinterpret_cast<char32_t*>(buf), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(buf);
    return out;
}

// The number a Python literal of these characters is: an int in any base Python writes one,
// with underscores between digits, or a float; Refused for anything else ("05", "1e", "2j").
py::object literal_number(const Node& n) {
    const std::string& token = n.token;
    if (token.back() == 'j' || token.back() == 'J' || token.back() == '_') throw Refused{};
    PyObject* v = nullptr;
    if (n.real) {
        py::str text(token);
        v = PyFloat_FromString(text.ptr());
    } else {
        char* end = nullptr;
        v = PyLong_FromString(token.c_str(), &end, 0);
        if (v && end != token.c_str() + token.size()) {
            Py_DECREF(v);
            v = nullptr;
        }
    }
    if (!v) {
        PyErr_Clear();
        throw Refused{};
    }
    py::object value = py::reinterpret_steal<py::object>(v);
    if (n.sign != U'-') return value;
    PyObject* negative = PyNumber_Negative(value.ptr());
    if (!negative) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(negative);
}

py::object literal_value(const Node& n) {
    switch (n.kind) {
        case Node::Number: return literal_number(n);
        case Node::Text:
        case Node::Constant: return n.value;
        case Node::Tuple: {
            py::tuple t(n.items.size());
            for (size_t k = 0; k < n.items.size(); ++k) t[k] = literal_value(n.items[k]);
            return std::move(t);
        }
        case Node::List: {
            py::list l;
            for (const Node& item : n.items) l.append(literal_value(item));
            return std::move(l);
        }
    }
    throw Refused{};
}

// A decimal integer written plainly: digits only (leading zeros allowed), its sign against it.
py::object plain_integer(const Node& n) {
    if (n.kind != Node::Number || n.parens || n.real || n.sign_apart || n.token.empty()) throw Refused{};
    for (char c : n.token)
        if (c < '0' || c > '9') throw Refused{};
    std::string text = n.sign ? std::string(1, static_cast<char>(n.sign)) + n.token : n.token;
    PyObject* v = PyLong_FromString(text.c_str(), nullptr, 10);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

[[noreturn]] void refused(const std::function<void()>& refuse) {
    refuse();
    throw std::logic_error("kit: a size-text refusal raised nothing");
}

}  // namespace

py::object literal(py::handle text, const std::function<void()>& refuse) {
    try {
        return literal_value(Parser(code_points(text)).parse());
    } catch (const Refused&) {
        refused(refuse);
    }
}

std::pair<py::object, py::object> integer_pair(py::handle text, const std::function<void()>& refuse) {
    try {
        const Node root = Parser(code_points(text)).parse();
        if ((root.kind != Node::Tuple && root.kind != Node::List) || root.parens || root.trailing_comma ||
            root.items.size() != 2)
            throw Refused{};
        return {plain_integer(root.items[0]), plain_integer(root.items[1])};
    } catch (const Refused&) {
        refused(refuse);
    }
}

}  // namespace size_text
}  // namespace kit
