#!/usr/bin/env python3
"""docx2md.py <input.docx> <output.md> — a Word document as Markdown.

Walks the document body in order: headings (the Title and "Heading N" styles)
become "#" headings, list paragraphs become "-" or "1." items indented by their
level, tables become pipe tables whose first row is the header, bold and italic
runs keep their emphasis, hyperlinks become [text](target), and pictures become
image references ![description](media/imageN.png) naming the picture inside
the package (the picture itself is not extracted).

Exit status: 0 on success; 1 with a message on standard error when the input
cannot be read (missing, broken or not a DOCX file); 2 for wrong usage; 3 when
the file is encrypted (or is a legacy binary .doc, which has the same outer
format).
"""

import sys

ZIP_MAGIC = b"PK\x03\x04"
OLE_MAGIC = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"  # encrypted OOXML and legacy .doc


def fail(code, message):
    sys.stderr.write("docx2md: " + message + "\n")
    sys.exit(code)


class Converter:
    def __init__(self, document):
        from docx.oxml.ns import qn

        self.qn = qn
        self.doc = document
        self.part = document.part
        self.numbering = self._numbering_formats()

    # ---- lists -------------------------------------------------------------

    def _numbering_formats(self):
        """(numId, level) → numFmt text, from the numbering part when present."""
        qn = self.qn
        formats = {}
        try:
            root = self.part.numbering_part.element
        except (KeyError, NotImplementedError, AttributeError):
            return formats
        abstract = {}
        for a in root.findall(qn("w:abstractNum")):
            levels = {}
            for lvl in a.findall(qn("w:lvl")):
                fmt = lvl.find(qn("w:numFmt"))
                levels[lvl.get(qn("w:ilvl"))] = fmt.get(qn("w:val")) if fmt is not None else "decimal"
            abstract[a.get(qn("w:abstractNumId"))] = levels
        for num in root.findall(qn("w:num")):
            ref = num.find(qn("w:abstractNumId"))
            if ref is None:
                continue
            for level, fmt in abstract.get(ref.get(qn("w:val")), {}).items():
                formats[(num.get(qn("w:numId")), level)] = fmt
        return formats

    def list_marker(self, paragraph, style):
        """("- " or "1. ", level) for a list paragraph, None for any other."""
        qn = self.qn
        ppr = paragraph._p.pPr
        numpr = ppr.find(qn("w:numPr")) if ppr is not None else None
        if numpr is not None:
            num_id = numpr.find(qn("w:numId"))
            ilvl = numpr.find(qn("w:ilvl"))
            num = num_id.get(qn("w:val")) if num_id is not None else None
            level = ilvl.get(qn("w:val")) if ilvl is not None else "0"
            if num == "0":  # numbering switched off
                return None
            fmt = self.numbering.get((num, level))
            if fmt is None:
                fmt = "decimal" if "Number" in style else "bullet"
            return ("- " if fmt in ("bullet", "none") else "1. ", int(level) if level.isdigit() else 0)
        if style.startswith("List Bullet"):
            return ("- ", self._style_level(style))
        if style.startswith("List Number"):
            return ("1. ", self._style_level(style))
        return None

    @staticmethod
    def _style_level(style):
        tail = style.rsplit(" ", 1)[-1]
        return int(tail) - 1 if tail.isdigit() else 0

    # ---- inline content ----------------------------------------------------

    def inline(self, element):
        """Markdown for the runs, hyperlinks and pictures inside `element`."""
        qn = self.qn
        segments = []  # (text, bold, italic) with links and images already rendered

        def run_segments(r, link=None):
            rpr = r.find(qn("w:rPr"))
            bold = rpr is not None and self._on(rpr.find(qn("w:b")))
            italic = rpr is not None and self._on(rpr.find(qn("w:i")))
            for child in r:
                tag = child.tag
                if tag == qn("w:t"):
                    segments.append((child.text or "", bold, italic))
                elif tag == qn("w:tab"):
                    segments.append(("\t", bold, italic))
                elif tag in (qn("w:br"), qn("w:cr")):
                    segments.append(("\n", False, False))
                elif tag == qn("w:drawing") or tag.endswith("}pict"):
                    for image in self.images(child):
                        segments.append((image, False, False))

        for child in element:
            tag = child.tag
            if tag == qn("w:r"):
                run_segments(child)
            elif tag == qn("w:hyperlink"):
                start = len(segments)
                for r in child.iter(qn("w:r")):
                    run_segments(r)
                text = self.render(segments[start:])
                del segments[start:]
                target = self.link_target(child)
                segments.append(("[%s](%s)" % (text, target) if target and text.strip() else text, False, False))
            elif tag in (qn("w:ins"), qn("w:smartTag"), qn("w:fldSimple"), qn("w:sdt")):
                for r in child.iter(qn("w:r")):
                    run_segments(r)
        return self.render(segments)

    @staticmethod
    def _on(flag):
        if flag is None:
            return False
        val = flag.get("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}val")
        return val not in ("0", "false", "off")

    @staticmethod
    def render(segments):
        """Joins segments, putting emphasis markers around runs of the same style."""
        out = []
        merged = []
        for text, bold, italic in segments:
            if merged and merged[-1][1:] == (bold, italic):
                merged[-1] = (merged[-1][0] + text, bold, italic)
            else:
                merged.append((text, bold, italic))
        for text, bold, italic in merged:
            core = text.strip()
            if not core or not (bold or italic):
                out.append(text)
                continue
            mark = "***" if bold and italic else "**" if bold else "*"
            lead = text[: len(text) - len(text.lstrip())]
            trail = text[len(text.rstrip()):]
            out.append(lead + mark + core + mark + trail)
        return "".join(out)

    def link_target(self, hyperlink):
        rid = hyperlink.get(self.qn("r:id"))
        if rid and rid in self.part.rels:
            rel = self.part.rels[rid]
            return rel.target_ref
        anchor = hyperlink.get(self.qn("w:anchor"))
        return "#" + anchor if anchor else None

    def images(self, drawing):
        qn = self.qn
        description = ""
        for prop in drawing.iter("{http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing}docPr"):
            description = prop.get("descr") or prop.get("name") or ""
        refs = []
        for blip in drawing.iter("{http://schemas.openxmlformats.org/drawingml/2006/main}blip"):
            refs.append(blip.get(qn("r:embed")) or blip.get(qn("r:link")))
        for data in drawing.iter("{urn:schemas-microsoft-com:vml}imagedata"):
            refs.append(data.get(qn("r:id")))
        out = []
        for rid in refs:
            if not rid or rid not in self.part.rels:
                continue
            rel = self.part.rels[rid]
            if rel.is_external:
                target = rel.target_ref
            else:
                target = str(rel.target_part.partname).split("/word/", 1)[-1].lstrip("/")
            out.append("![%s](%s)" % (description.replace("]", ""), target))
        return out

    # ---- blocks ------------------------------------------------------------

    def paragraph(self, p):
        """(markdown, is_list_item) for one paragraph."""
        try:
            style = p.style.name if p.style is not None else ""
        except (KeyError, AttributeError):
            style = ""
        text = self.inline(p._p).strip()
        if not text:
            return "", False
        if style == "Title":
            return "# " + text.replace("\n", " "), False
        if style == "Subtitle":
            return "## " + text.replace("\n", " "), False
        if style.startswith("Heading "):
            tail = style.split(" ", 1)[1]
            if tail.isdigit():
                return "#" * min(max(int(tail), 1), 6) + " " + text.replace("\n", " "), False
        marker = self.list_marker(p, style)
        if marker:
            bullet, level = marker
            return "  " * level + bullet + text.replace("\n", " "), True
        return text.replace("\n", "  \n"), False

    def table(self, t):
        rows = []
        for row in t.rows:
            cells = []
            for cell in row.cells:
                parts = [self.inline(p._p).strip() for p in cell.paragraphs]
                text = "<br>".join(x.replace("\n", "<br>") for x in parts if x)
                cells.append(text.replace("|", "\\|"))
            rows.append(cells)
        rows = [r for r in rows if r]
        if not rows:
            return ""
        width = max(len(r) for r in rows)
        rows = [r + [""] * (width - len(r)) for r in rows]
        lines = ["| " + " | ".join(rows[0]) + " |", "|" + " --- |" * width]
        lines += ["| " + " | ".join(r) + " |" for r in rows[1:]]
        return "\n".join(lines)

    def blocks(self, parent):
        from docx.table import Table
        from docx.text.paragraph import Paragraph

        qn = self.qn
        for child in parent.iterchildren():
            if child.tag == qn("w:p"):
                yield self.paragraph(Paragraph(child, self.doc))
            elif child.tag == qn("w:tbl"):
                yield self.table(Table(child, self.doc)), False
            elif child.tag == qn("w:sdt"):
                content = child.find(qn("w:sdtContent"))
                if content is not None:
                    yield from self.blocks(content)

    def markdown(self):
        out = []
        previous_list = False
        for text, is_list in self.blocks(self.doc.element.body):
            if not text:
                continue
            if out:
                out.append("\n" if is_list and previous_list else "\n\n")
            out.append(text)
            previous_list = is_list
        return "".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        fail(2, "usage: docx2md.py <input.docx> <output.md>")
    source, target = argv[1], argv[2]
    try:
        with open(source, "rb") as f:
            head = f.read(8)
    except OSError as e:
        fail(1, "cannot read %s: %s" % (source, e.strerror or e))
    if head.startswith(OLE_MAGIC):
        fail(3, "%s is encrypted (or a legacy .doc file) and cannot be converted" % source)
    if not head.startswith(ZIP_MAGIC):
        fail(1, "%s is not a DOCX file" % source)
    try:
        import docx
    except ImportError as e:
        fail(1, "the python-docx package is missing: %s" % e)
    try:
        text = Converter(docx.Document(source)).markdown()
    except Exception as e:  # a broken package raises many kinds of errors
        fail(1, "cannot parse %s as DOCX: %s: %s" % (source, type(e).__name__, e))
    try:
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        fail(1, "cannot write %s: %s" % (target, e.strerror or e))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
