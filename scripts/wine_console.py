"""What a boot-time image run under Wine showed on its boot screen.

Wine reports each NtDisplayString call on its error channel
(WINEDEBUG=err+ntdll), one call a line, the text escaped as C escapes: the
Wine tests that compare a boot screen with the Linux program's console read
it back from there.
"""
import re

_CALL = re.compile(r'^[0-9a-f]+:err:ntdll:NtDisplayString L"(.*)"\s*$')
_ESCAPES = {'n': '\n', 'r': '\r', 't': '\t'}


def _unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == '\\' and i + 1 < len(s):
            c = s[i + 1]
            if c in _ESCAPES:
                out.append(_ESCAPES[c]); i += 2
            elif c == 'x':
                out.append(chr(int(s[i + 2:i + 4], 16))); i += 4
            elif c == 'u':
                out.append(chr(int(s[i + 2:i + 6], 16))); i += 6
            else:
                out.append(c); i += 2
        else:
            out.append(s[i]); i += 1
    return ''.join(out)


def nt_display(path):
    """The text a run wrote with NtDisplayString, read from Wine's error output."""
    text = []
    for line in open(path, encoding='utf-8', errors='replace', newline=''):
        m = _CALL.match(line)
        if m:
            text.append(_unescape(m.group(1)))
    return ''.join(text)


def screen(text):
    """What stays on screen: for each line, the text after its last "\\r"."""
    return [line.split('\r')[-1].rstrip() for line in text.split('\n')]
