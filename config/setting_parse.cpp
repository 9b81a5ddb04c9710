/* setting_parse: the parsers of the structured settings and the validators
 * the settings table refuses a user's write with. */
#include "config/setting_parse.h"

#include "common/vx_text.h"
#include "config/schedule.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Reads ROI_COUNT entries, separated by ";". In each entry the name is the text before the first
// ",", at least two commas are required, and the cells are the text after the third comma.
// Example: "A,1,2,x y;" gives name "A" and cells "x y". "A,1,2" gives empty cells, and "A,1"
// fails. A null text counts as empty and therefore fails.
int parse_regions(const char *text, roi_region *rois)
{
    const char *p = text ? text : "";
    for (int r = 0; r < ROI_COUNT; r++) {
        const char *semi = strchr(p, ';');
        const char *end = semi ? semi : p + strlen(p);
        const char *c1 = vx_text_find(p, end, ',');
        const char *c2 = c1 ? vx_text_find(c1 + 1, end, ',') : nullptr;
        // Only the last entry may lack its ";". Any text after the last entry is ignored.
        if (!c2 || (!semi && r < ROI_COUNT - 1))
            return -1;
        vx_text_copy_cut(rois[r].name, sizeof rois[r].name, p, c1);
        const char *c3 = vx_text_find(c2 + 1, end, ',');
        if (c3)
            vx_text_copy_cut(rois[r].cells, sizeof rois[r].cells, c3 + 1, end);
        else
            rois[r].cells[0] = 0;
        p = semi ? semi + 1 : end;
    }
    return 0;
}

/* A decimal integer filling the field [from, to) apart from blanks; false
 * when the field holds no number, more than one, or one beyond int. */
static bool field_number(const char *from, const char *to, int *out)
{
    // The copy ends the field at to, so strtoll cannot read past it into the next field.
    std::string field(from, to);
    const char *s = field.c_str();
    char *end = nullptr;
    errno = 0;
    // strtoll skips leading blanks and reads into long long, so values beyond int are caught. "12
    // " passes, while "1 2", " " and "3000000000" fail.
    long long v = strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    while (isspace((unsigned char)*end))
        end++;
    if (*end)
        return false;
    *out = (int)v;
    return true;
}

// Each of the ROI_COUNT entries is a label followed by count numbers. With count 2, "door,10,20;"
// stores 10 and 20. Fields after the count-th number are ignored: "a,1,2,3" with count 2 still
// reads 1 and 2. labels may be null.
int parse_limits(const char *text, int count, int values[ROI_COUNT][3], char (*labels)[LIMITS_LABEL_LEN])
{
    if (!text || !*text || count < 1 || count > 3)
        return -1;
    const char *p = text;
    for (int r = 0; r < ROI_COUNT; r++) {
        const char *semi = strchr(p, ';');
        const char *end = semi ? semi : p + strlen(p);
        if (!semi && r < ROI_COUNT - 1)
            return -1;
        const char *field = vx_text_find(p, end, ',');
        if (!field)
            return -1;
        if (labels)
            vx_text_copy_cut(labels[r], LIMITS_LABEL_LEN, p, field);
        for (int i = 0; i < count; i++) {
            // field becomes null when the entry runs out of commas. With count 3, "a,1,2" fails at
            // the third number.
            if (!field || field >= end)
                return -1;
            const char *next = vx_text_find(field + 1, end, ',');
            if (!field_number(field + 1, next ? next : end, &values[r][i]))
                return -1;
            field = next;
        }
        p = semi ? semi + 1 : end;
    }
    return 0;
}

static bool blank(const char *from, const char *to)
{
    for (; from < to; from++)
        if (!isspace((unsigned char)*from))
            return false;
    return true;
}

// Works as an iterator over the entries "name,people,seconds". It returns 1 with one entry, 0 at
// the end of the text, and -1 for an entry without a ",". Blank entries are skipped.
int parse_trigger_next(const char **text, trigger_entry *t)
{
    const char *p = *text ? *text : "";
    while (*p) {
        const char *semi = strchr(p, ';');
        const char *end = semi ? semi : p + strlen(p);
        const char *next = semi ? semi + 1 : end;
        if (blank(p, end)) { /* "a,1,2;\n": the line end is no entry */
            p = next;
            continue;
        }
        *text = next;
        const char *c1 = vx_text_find(p, end, ',');
        if (!c1)
            return -1;
        vx_text_copy_cut(t->name, sizeof t->name, p, c1);
        t->name_len = (size_t)(c1 - p);
        const char *c2 = vx_text_find(c1 + 1, end, ',');
        const char *c3 = c2 ? vx_text_find(c2 + 1, end, ',') : nullptr;
        // "door,5,30" gives people 5 and seconds 30 with numbers_ok true. "door,5" leaves
        // numbers_ok false, and fields after the seconds are ignored.
        t->numbers_ok = c2 && field_number(c1 + 1, c2, &t->people) && field_number(c2 + 1, c3 ? c3 : end, &t->seconds);
        return 1;
    }
    *text = p;
    return 0;
}

// "3,1,2,7" gives block 3 and list "1,2,7". list points into text and is not copied. "3," passes
// with an empty list.
bool parse_mask(const char *text, int *block, const char **list)
{
    if (!text || text[0] < '1' || text[0] > '5' || text[1] != ',')
        return false;
    for (const char *q = text + 2; *q; q++)
        if (!strchr("0123456789 \t,", *q))
            return false;
    *block = text[0] - '0';
    *list = text + 2;
    return true;
}

bool parse_time_of_day(const char *text, int *minutes)
{
    int h, m;
    // sscanf ignores anything after the minutes, and no range is checked here. "8:30" gives 510,
    // and "-1:30" gives -30.
    if (!text || sscanf(text, "%d:%d", &h, &m) != 2)
        return false;
    long long v = (long long)h * 60 + m;
    *minutes = (int)(v < INT_MIN / 2 ? INT_MIN / 2 : v > INT_MAX / 2 ? INT_MAX / 2 : v);
    return true;
}

// The name must be at most 253 bytes, made of dot-separated labels of 1 to 63 letters, digits or
// "-", with no label starting or ending with "-". A trailing dot or "a..b" leaves an empty label
// and fails. A dotted IPv4 address passes, since its labels are digits.
bool host_name_ok(const std::string &n)
{
    if (n.empty() || n.size() > 253)
        return false;
    size_t start = 0;
    for (;;) {
        size_t dot = n.find('.', start);
        std::string label = n.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!isalnum((unsigned char)c) && c != '-')
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

static bool port_ok(const std::string &p)
{
    // Capping the length at 5 digits keeps strtol within range. "0" and "65536" fail, and an empty
    // port after "host:" fails too.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = strtol(p.c_str(), nullptr, 10);
    return v >= 1 && v <= 65535;
}

/* "host", "host:port", "[v6]" or "[v6]:port"; null or why not. */
static const char *authority_problem(const std::string &a)
{
    if (a.find('@') != std::string::npos)
        return "may not hold a user or password (user@host): use the User and Password fields";
    std::string host = a, port;
    bool has_port = false;
    if (!a.empty() && a[0] == '[') {
        size_t close = a.find(']');
        // At least two characters must sit inside the brackets, and all of them must be hex
        // digits, ":" or ".". Anything after "]" has to be ":port".
        if (close == std::string::npos || close < 3 ||
            a.find_first_not_of("0123456789abcdefABCDEF:.", 1) != close)
            return "has a host that is not a name or an address";
        host = a.substr(0, close + 1);
        if (close + 1 < a.size()) {
            if (a[close + 1] != ':')
                return "has a host that is not a name or an address";
            has_port = true;
            port = a.substr(close + 2);
        }
    } else {
        // The first ":" splits host from port. An unbracketed IPv6 address such as "a:b:c"
        // therefore gets the port "b:c", which fails.
        size_t colon = a.find(':');
        if (colon != std::string::npos) {
            has_port = true;
            port = a.substr(colon + 1);
            host = a.substr(0, colon);
        }
        if (host.empty())
            return "has no host after the scheme";
        if (!host_name_ok(host))
            return "has a host that is not a name or an address";
    }
    if (has_port && !port_ok(port))
        return "has a port that is not a number from 1 to 65535";
    return nullptr;
}

static const char *path_problem(const std::string &path)
{
    if (path.size() > 200)
        return "has a path longer than 200 characters";
    for (char c : path)
        if (!isalnum((unsigned char)c) && !strchr("/-._~%", c))
            return "has a path with characters other than letters, digits and - . _ ~ % /";
    // The path starts with "/", so the scan begins after it. url_rule has already removed trailing
    // slashes, so an empty segment can only come from "//".
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg.empty())
            return "has an empty path segment (\"//\")";
        if (seg == "." || seg == "..")
            return "has a \".\" or \"..\" path segment";
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return nullptr;
}

const char *url_rule(const char *text, std::string *stored)
{
    std::string url = text ? text : "";
    size_t scheme = url.find("://");
    std::string lower = url.substr(0, scheme == std::string::npos ? 0 : scheme);
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    if (scheme == std::string::npos || (lower != "http" && lower != "https"))
        return "must begin with http:// or https://";
    for (char c : url)
        if ((unsigned char)c <= ' ' || c == 0x7f)
            return "may not hold blanks or control characters";
    if (url.find_first_of("?#") != std::string::npos)
        return "may not hold a query or fragment (\"?\", \"#\"): the camera adds its own path after the address";
    while (url.size() > scheme + 3 && url.back() == '/')
        url.pop_back();
    size_t slash = url.find('/', scheme + 3);
    std::string authority = url.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
    const char *why = authority_problem(authority);
    if (!why && slash != std::string::npos)
        why = path_problem(url.substr(slash));
    if (why)
        return why;
    *stored = lower + url.substr(scheme);
    return nullptr;
}

const char *url_server_rule(const char *text, std::string *stored)
{
    if (!text || !*text) {
        stored->clear();
        return nullptr;
    }
    std::string url;
    const char *why = url_rule(text, &url);
    if (why)
        return why;
    size_t slash = url.find('/', url.find("://") + 3);
    // Lowercasing the path and appending "/" lets one search catch "/API", "/api/" and
    // "/x/api/v1", while "/apix" passes.
    std::string path = slash == std::string::npos ? "" : url.substr(slash) + "/";
    for (char &c : path)
        c = (char)tolower((unsigned char)c);
    if (path.find("/api/") != std::string::npos)
        return "holds the API's own path \"/api\": give the server's address without it (the camera adds /api/)";
    size_t last = path.size() > 1 ? path.rfind('/', path.size() - 2) : std::string::npos;
    std::string leaf = last == std::string::npos ? "" : path.substr(last + 1, path.size() - last - 2);
    for (const char *page : {".html", ".htm", ".php", ".cgi", ".asp", ".aspx", ".jsp"}) {
        size_t n = strlen(page);
        if (leaf.size() > n && leaf.compare(leaf.size() - n, n, page) == 0)
            return "names a page: give the address the server's API lives under (the camera adds /api/)";
    }
    *stored = url;
    return nullptr;
}

const char *url_push_rule(const char *text, std::string *stored)
{
    if (!text || !*text) {
        stored->clear();
        return nullptr;
    }
    return url_rule(text, stored);
}

// A null text fails. An empty one also fails, since it has no scheme; check_url accepts empty
// separately.
bool parse_url(const char *text)
{
    std::string stored;
    return text && url_rule(text, &stored) == nullptr;
}

// Like the other validators, this one requires a non-null value. Empty text, or any value that
// begins with "empty", passes without parsing.
bool check_regions(const char *value)
{
    roi_region rois[ROI_COUNT];
    return !*value || strncmp(value, "empty", 5) == 0 || parse_regions(value, rois) == 0;
}

static bool check_limits(const char *value, int count)
{
    int values[ROI_COUNT][3];
    return !*value || parse_limits(value, count, values) == 0;
}

// Heat limits carry two numbers per region, and people limits carry three.
bool check_heat_limits(const char *value)
{
    return check_limits(value, 2);
}

bool check_people_limits(const char *value)
{
    return check_limits(value, 3);
}

bool check_triggers(const char *value)
{
    trigger_entry t;
    int rc;
    // Every entry needs a non-empty name and two numbers, so ",5,30" fails. An empty text, or one
    // made only of blank entries, passes.
    while ((rc = parse_trigger_next(&value, &t)) == 1)
        if (!t.numbers_ok || t.name_len == 0)
            return false;
    return rc == 0;
}

bool check_mask(const char *value)
{
    int block;
    const char *list;
    return !*value || parse_mask(value, &block, &list);
}

bool check_time_of_day(const char *value)
{
    int h, m;
    char tail;
    // A third conversion succeeds only when characters follow the minutes, so "8:30x" fails.
    // "24:00" passes, and "24:01" and "7:60" fail.
    if (sscanf(value, "%d:%d%c", &h, &m, &tail) != 2)
        return false;
    return h >= 0 && m >= 0 && m < 60 && (h < 24 || (h == 24 && m == 0));
}

bool check_holidays(const char *value)
{
    if (!*value)
        return true;
    // A text longer than the reader takes in is refused here rather than silently cut when it is
    // read.
    if (strlen(value) > HOLIDAYS_TEXT_MAX)
        return false;
    /* The reader's own rule: every entry a real date MM-DD-YYYY, ended by ";". */
    struct tm list[HOLIDAYS_MAX];
    int count = 0;
    return holidays_check_text(value, list, &count) == 0;
}

bool check_url(const char *value)
{
    return !*value || parse_url(value);
}

/* Names reach pages, exports and reports: no control bytes, and short
 * enough for every buffer that carries one. */
bool check_name(const char *value)
{
    size_t len = strlen(value);
    // The limits count bytes, not characters: a multi-byte character uses several of the 99, and
    // bytes of 0x80 and above pass.
    if (len == 0 || len > 99)
        return false;
    for (const char *p = value; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

bool check_aspect_ratio(const char *value)
{
    // Only these three exact, case-sensitive values pass.
    return strcmp(value, "4_3") == 0 || strcmp(value, "16_9") == 0 || strcmp(value, "undef") == 0;
}
