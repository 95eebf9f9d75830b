#!/usr/bin/env python3
"""pdf2md.py <input.pdf> <output.md> — a PDF's text as Markdown.

Writes the text of every page in reading order, one text line per line and a
blank line between text blocks; pages are parted by form feeds. Blocks set in a
clearly larger font than the body text (short ones only) become headings, the
largest size "#", the next "##" and so on down to "###"; bullet characters at
the start of a line become "- ". The caller removes running headers, footers
and page numbers.

Exit status: 0 on success; 1 with a message on standard error when the input
cannot be read (missing, broken or not a PDF); 2 for wrong usage; 3 when the
PDF is encrypted with a password.
"""

import re
import statistics
import sys

BULLETS = "•·●○□■◆◇\uf06c"
HEADING_RATIO = 1.15  # a heading's font is at least this much larger than the body's
HEADING_MAX_CHARS = 150
HEADING_MAX_LINES = 3
CID = re.compile(r"\(cid:\d+\)")  # glyphs the font does not map to text
LEADER = re.compile(r"(\. ?){4,}")  # dotted leaders of a contents line


def fail(code, message):
    sys.stderr.write("pdf2md: " + message + "\n")
    sys.exit(code)


def line_size(line, LTChar):
    sizes = [round(ch.size, 1) for ch in line if isinstance(ch, LTChar) and ch.get_text().strip()]
    if not sizes:
        return 0.0
    return statistics.median(sizes)


def read_pages(path):
    from pdfminer.high_level import extract_pages
    from pdfminer.layout import LAParams, LTChar, LTTextBox, LTTextLine

    pages = []
    for page in extract_pages(path, laparams=LAParams()):
        blocks = []
        for element in page:
            if not isinstance(element, LTTextBox):
                continue
            lines = []
            for line in element:
                if not isinstance(line, LTTextLine):
                    continue
                text = CID.sub("", line.get_text()).rstrip()
                if text.strip():
                    lines.append((text.strip(), line_size(line, LTChar)))
            if lines:
                blocks.append(lines)
        pages.append(blocks)
    return pages


def heading_levels(pages):
    """Maps font sizes that mark headings to a level 1..3."""
    weights = {}
    for blocks in pages:
        for lines in blocks:
            for text, size in lines:
                if size > 0:
                    weights[size] = weights.get(size, 0) + len(text)
    if not weights:
        return {}
    body = max(weights, key=weights.get)  # the size that carries most characters
    larger = sorted((s for s in weights if s >= body * HEADING_RATIO), reverse=True)
    return {size: min(i + 1, 3) for i, size in enumerate(larger)}


def render_block(lines, levels):
    sizes = {size for _, size in lines}
    text = " ".join(t for t, _ in lines)
    # A heading has letters (a page number in a large font is none) and no
    # dotted leader (a contents entry in a large font is none).
    if (len(sizes) == 1 and len(lines) <= HEADING_MAX_LINES and len(text) <= HEADING_MAX_CHARS
            and any(ch.isalpha() for ch in text) and not LEADER.search(text)):
        level = levels.get(next(iter(sizes)))
        if level:
            return "#" * level + " " + text
    out = []
    for t, _ in lines:
        if t[0] in BULLETS:
            t = "- " + t[1:].strip()
        out.append(t)
    return "\n".join(out)


def main(argv):
    if len(argv) != 3:
        fail(2, "usage: pdf2md.py <input.pdf> <output.md>")
    source, target = argv[1], argv[2]
    try:
        from pdfminer.pdfdocument import PDFEncryptionError, PDFPasswordIncorrect
    except ImportError as e:
        fail(1, "the pdfminer package is missing: %s" % e)
    try:
        with open(source, "rb") as f:
            if not f.read(1024).lstrip().startswith(b"%PDF-"):
                fail(1, "%s is not a PDF file" % source)
        pages = read_pages(source)
    except (PDFPasswordIncorrect, PDFEncryptionError) as e:
        fail(3, "%s is encrypted and cannot be read without its password (%s)" % (source, type(e).__name__))
    except OSError as e:
        fail(1, "cannot read %s: %s" % (source, e.strerror or e))
    except Exception as e:  # pdfminer raises many kinds of errors on a broken file
        fail(1, "cannot parse %s as PDF: %s: %s" % (source, type(e).__name__, e))

    levels = heading_levels(pages)
    text = "\f".join("\n\n".join(render_block(b, levels) for b in blocks) + "\n" for blocks in pages)
    try:
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        fail(1, "cannot write %s: %s" % (target, e.strerror or e))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
