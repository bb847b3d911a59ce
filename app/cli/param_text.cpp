/*
 * Turns effect parameter definitions into the text a person reads: column listings, a JSON
 * document for scripts, and the default and range strings that --set accepts back. Values stored
 * as 16.16 fixed point are printed through one formatter, and angle and point values are trimmed
 * so they read as short numbers. findParam resolves what the user typed as a name or index. When
 * it fails, it asks nearestNames, which ranks candidates by edit distance, to build a "did you
 * mean" message.
 */
#include "app/cli/param_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace tessaly::cli {

namespace {

// A 16.16 number printed with `precision` decimals, as a host shows it.
std::string fixedText(PF_Fixed value, int precision) {
    // Precision is clamped to 0..6 before it reaches the format. Example: value 917504 with
    // precision 2 is 917504 / 65536 = 14.0, printed as "14.00".
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", std::clamp(precision, 0, 6), static_cast<double>(value) / 65536.0);
    return buffer;
}

// Degrees with at most two decimals and no trailing zeros: "-44", "88.5".
std::string degreesText(PF_Fixed value) {
    // Trailing zeros are trimmed only when a '.' exists, and the '.' stops the loop, so the text
    // never empties. Example: 5799936 is 88.5, "88.50" becomes "88.5"; -2883584 gives "-44.00",
    // which becomes "-44".
    std::string text = fixedText(value, 2);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

// Formats only red, green and blue as two hex digits each; alpha is left out, and paramsJson
// reports it separately.
std::string colourText(PF_Pixel p) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", p.red, p.green, p.blue);
    return buffer;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A name as listed: quoted when blanks at either end would otherwise be invisible.
std::string shownName(const std::string& name) {
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) return "\"" + name + "\"";
    return name;
}

// Levenshtein distance using one row. Before each cell is overwritten, `diagonal` holds the
// previous row's value at j-1. Example: "lumbry" against "lumbrey" gives 1, a single insertion.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Only spaces and tabs count as blanks. An all-blank string gives "". Otherwise find_last_not_of
// must find a character, so the length cannot wrap.
std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lower(std::string text) {
    // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const char* kindName(PF_ParamType kind) {
    switch (kind) {
    case PF_Param_LAYER: return "layer";
    case PF_Param_SLIDER: return "integer";
    case PF_Param_FIX_SLIDER: return "number";
    case PF_Param_ANGLE: return "angle";
    case PF_Param_CHECKBOX: return "checkbox";
    case PF_Param_COLOR: return "colour";
    case PF_Param_POINT: return "point";
    case PF_Param_POPUP: return "popup";
    case PF_Param_NO_DATA: return "panel";
    case PF_Param_GROUP_START: return "group";
    case PF_Param_GROUP_END: return "group end";
    default: return "unknown";
    }
}

// Besides the three named kinds, any kind whose enum value lies outside the LAYER..POPUP span is
// refused, so kinds this listing does not know cannot be set.
bool isSettable(PF_ParamType kind) {
    return kind != PF_Param_NO_DATA && kind != PF_Param_GROUP_START && kind != PF_Param_GROUP_END &&
           kind >= PF_Param_LAYER && kind <= PF_Param_POPUP;
}

// Produces the same text that --set accepts for each kind. Non-settable kinds give "". A popup
// whose default has no matching entry text shows the number alone.
std::string defaultText(const host::Param& param) {
    const PF_ParamDefUnion& u = param.definition.u;
    switch (param.kind) {
    case PF_Param_LAYER:
        return u.ld.dflt == PF_LayerDefault_MYSELF ? "own layer" : u.ld.dflt == PF_LayerDefault_NONE ? "none" : "layer";
    case PF_Param_SLIDER: return std::to_string(u.sd.dflt);
    case PF_Param_FIX_SLIDER: return fixedText(u.fs.dflt, u.fs.precision);
    case PF_Param_ANGLE: return degreesText(u.ad.dflt);
    case PF_Param_CHECKBOX: return u.bd.dflt ? "on" : "off";
    case PF_Param_COLOR: return colourText(u.cd.dflt);
    case PF_Param_POINT: return degreesText(u.td.x_dflt) + "," + degreesText(u.td.y_dflt);
    case PF_Param_POPUP: {
        std::string text = std::to_string(u.pd.dflt);
        if (u.pd.dflt >= 1 && static_cast<size_t>(u.pd.dflt) <= param.popupEntries.size())
            text += " (" + param.popupEntries[u.pd.dflt - 1] + ")";
        return text;
    }
    default: return "";
    }
}

// Only integer sliders, fixed sliders and popups have a range here. A popup's range is always 1 to
// its number of choices.
std::string rangeText(const host::Param& param) {
    const PF_ParamDefUnion& u = param.definition.u;
    switch (param.kind) {
    case PF_Param_SLIDER: return std::to_string(u.sd.valid_min) + ".." + std::to_string(u.sd.valid_max);
    case PF_Param_FIX_SLIDER: {
        // Whole numbers print without decimals; others at the shown precision.
        auto bound = [&](PF_Fixed v) { return v % 65536 == 0 ? std::to_string(v / 65536) : fixedText(v, u.fs.precision); };
        // Example: valid_min -65536000 prints as "-1000", while 98304 (1.5) prints at the slider's
        // precision.
        return bound(u.fs.valid_min) + ".." + bound(u.fs.valid_max);
    }
    case PF_Param_POPUP: return "1.." + std::to_string(u.pd.num_choices);
    default: return "";
    }
}

// Group starts raise the indent only after their own row, and group ends lower it before theirs. A
// group's row and its end marker therefore line up, and its members sit two spaces deeper. The max
// with 0 keeps an unmatched end marker from making the depth negative.
std::string paramsTable(const std::string& effectName, const std::vector<host::Param>& params) {
    std::ostringstream out;
    out << effectName << ": " << params.size() << " parameters (index 0 is the input layer)\n\n";
    char line[256];
    std::snprintf(line, sizeof line, "%5s  %-34s %-9s %-14s %s\n", "index", "name", "kind", "valid range", "default");
    out << line;
    int depth = 0;
    for (const host::Param& p : params) {
        if (p.kind == PF_Param_GROUP_END) depth = std::max(0, depth - 1);
        std::string name = std::string(static_cast<size_t>(depth) * 2, ' ') +
                           (p.kind == PF_Param_GROUP_END ? "(end of group)" : shownName(p.name));
        // snprintf cuts a row at 255 characters; the choices list added below is not limited this
        // way.
        std::snprintf(line, sizeof line, "%5d  %-34s %-9s %-14s %s", p.index, name.c_str(), kindName(p.kind),
                      rangeText(p).c_str(), defaultText(p).c_str());
        std::string text = line;
        if (p.kind == PF_Param_POPUP) {
            text += "   choices:";
            for (int i = 1; i <= p.definition.u.pd.num_choices; ++i) {
                text += " " + std::to_string(i) + " ";
                // When a popup declares more choices than it has entry texts, the extra choices
                // show "(no text)".
                text += static_cast<size_t>(i) <= p.popupEntries.size() ? p.popupEntries[i - 1] : "(no text)";
                if (i < p.definition.u.pd.num_choices) text += ",";
            }
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << "\n";
        if (p.kind == PF_Param_GROUP_START) ++depth;
    }
    out << "\nSet a value with --set \"NAME=VALUE\" (or INDEX=VALUE): numbers as shown, popups by entry\n"
           "text or number, checkboxes on/off, colours #rrggbb, points x,y in pixels, angles in\n"
           "degrees, layers by PNG file.\n";
    return out.str();
}

// Writes the JSON by hand: a comma goes before every element except the first. Fixed, angle and
// point values are emitted from the same formatters as the table, as bare JSON numbers. For fixed
// sliders the raw 16.16 integers are added as well.
std::string paramsJson(const host::ModuleInfo& info, const std::vector<host::Param>& params) {
    std::ostringstream out;
    out << "{\n  \"effect\": " << jsonString(info.displayName) << ",\n  \"category\": " << jsonString(info.category)
        << ",\n  \"module\": " << jsonString(info.path.string()) << ",\n  \"params\": [";
    for (size_t i = 0; i < params.size(); ++i) {
        const host::Param& p = params[i];
        const PF_ParamDefUnion& u = p.definition.u;
        out << (i ? ",\n" : "\n") << "    {\"index\": " << p.index << ", \"name\": " << jsonString(p.name)
            << ", \"kind\": " << jsonString(kindName(p.kind));
        switch (p.kind) {
        case PF_Param_SLIDER:
            out << ", \"default\": " << u.sd.dflt << ", \"valid_min\": " << u.sd.valid_min
                << ", \"valid_max\": " << u.sd.valid_max << ", \"slider_min\": " << u.sd.slider_min
                << ", \"slider_max\": " << u.sd.slider_max;
            break;
        case PF_Param_FIX_SLIDER:
            // Numbers at the shown precision, and the stored 16.16 values for exactness.
            out << ", \"default\": " << fixedText(u.fs.dflt, u.fs.precision)
                << ", \"valid_min\": " << fixedText(u.fs.valid_min, u.fs.precision)
                << ", \"valid_max\": " << fixedText(u.fs.valid_max, u.fs.precision)
                << ", \"slider_min\": " << fixedText(u.fs.slider_min, u.fs.precision)
                << ", \"slider_max\": " << fixedText(u.fs.slider_max, u.fs.precision)
                << ", \"precision\": " << u.fs.precision << ", \"fixed\": {\"default\": " << u.fs.dflt
                << ", \"valid_min\": " << u.fs.valid_min << ", \"valid_max\": " << u.fs.valid_max
                << ", \"slider_min\": " << u.fs.slider_min << ", \"slider_max\": " << u.fs.slider_max << "}";
            break;
        case PF_Param_ANGLE: out << ", \"default\": " << degreesText(u.ad.dflt); break;
        case PF_Param_CHECKBOX: out << ", \"default\": " << (u.bd.dflt ? "true" : "false"); break;
        case PF_Param_COLOR:
            out << ", \"default\": " << jsonString(colourText(u.cd.dflt)) << ", \"alpha\": " << int{u.cd.dflt.alpha};
            break;
        case PF_Param_POINT:
            out << ", \"default\": [" << degreesText(u.td.x_dflt) << ", " << degreesText(u.td.y_dflt) << "]";
            break;
        case PF_Param_POPUP: {
            out << ", \"default\": " << u.pd.dflt << ", \"choices\": " << u.pd.num_choices << ", \"entries\": [";
            // Lists the entry texts as stored, so their count can differ from "choices".
            for (size_t e = 0; e < p.popupEntries.size(); ++e) out << (e ? ", " : "") << jsonString(p.popupEntries[e]);
            out << "]";
            break;
        }
        case PF_Param_LAYER: out << ", \"default\": " << u.ld.dflt; break;
        default: break;
        }
        // Gives scripts the exact string that --set would take back, and only for kinds that can
        // be set.
        if (isSettable(p.kind)) out << ", \"default_text\": " << jsonString(defaultText(p));
        out << "}";
    }
    out << "\n  ]\n}\n";
    return out.str();
}

// Compares trimmed, lowercase forms. A name that contains the typed text scores at most 1. The
// cut-off grows with the candidate's length, as max(3, length / 3): "mesh size" allows 3, and an
// 18-letter name allows 6. stable_sort keeps the callers' order among equal scores before the
// first three are taken.
std::vector<std::string> nearestNames(const std::string& text, const std::vector<std::string>& names) {
    std::string wanted = lower(trim(text));
    std::vector<std::pair<size_t, std::string>> scored;
    for (const std::string& name : names) {
        std::string candidate = lower(trim(name));
        size_t d = editDistance(wanted, candidate);
        // A typed part of the name ("velocity") counts as close.
        if (!wanted.empty() && candidate.find(wanted) != std::string::npos) d = std::min<size_t>(d, 1);
        if (d <= std::max<size_t>(3, candidate.size() / 3)) scored.emplace_back(d, name);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> best;
    for (size_t i = 0; i < scored.size() && i < 3; ++i) best.push_back(scored[i].second);
    return best;
}

bool findParam(const std::vector<host::Param>& params, const std::string& text, int32_t& index, std::string& error) {
    std::string wanted = trim(text);
    if (!wanted.empty() && std::all_of(wanted.begin(), wanted.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Seven or more digits are rejected before std::stol, so stol never throws out_of_range.
        long n = wanted.size() > 6 ? -1 : std::stol(wanted);
        // A number from 1 up to the count of listed parameters is accepted without looking at that
        // parameter's kind.
        if (n >= 1 && static_cast<size_t>(n) <= params.size()) {
            index = static_cast<int32_t>(n);
            return true;
        }
        error = "no parameter with index " + wanted + "; indices run from 1 to " + std::to_string(params.size());
        return false;
    }
    // Exact, then with blanks at either end ignored, then also ignoring case.
    for (const host::Param& p : params)
        if (p.name == text) return index = p.index, true;
    // Pass 0 compares trimmed names, and pass 1 compares them trimmed and lowercased, among
    // settable parameters only. If pass 0 finds more than one match, the search stops with an
    // error and does not fall through to the case-insensitive pass.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<int32_t> hits;
        for (const host::Param& p : params) {
            std::string a = trim(p.name), b = wanted;
            if (pass == 1) a = lower(a), b = lower(b);
            if (a == b && isSettable(p.kind)) hits.push_back(p.index);
        }
        if (hits.size() == 1) return index = hits[0], true;
        if (hits.size() > 1) {
            error = "\"" + wanted + "\" names " + std::to_string(hits.size()) + " parameters; give its index instead (" +
                    std::to_string(hits[0]) + ", " + std::to_string(hits[1]) + ", ...)";
            return false;
        }
    }
    // Suggestions come only from settable names. Example: "mesh sise" is 1 edit from "Mesh size",
    // which gives: unknown parameter "mesh sise"; did you mean "Mesh size"?
    std::vector<std::string> names;
    for (const host::Param& p : params)
        if (isSettable(p.kind)) names.push_back(p.name);
    error = "unknown parameter \"" + wanted + "\"";
    std::vector<std::string> near = nearestNames(wanted, names);
    for (size_t i = 0; i < near.size(); ++i) error += (i ? ", \"" : "; did you mean \"") + near[i] + "\"";
    if (!near.empty()) error += "?";
    return false;
}

}  // namespace tessaly::cli
