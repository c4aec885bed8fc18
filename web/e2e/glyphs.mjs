// Whether every Thai text on the page is drawn with the page's own Thai font. A text that falls back to
// another font (or to boxes) changes width when that font is put first in its element's stack.
export async function thaiNotCovered(page) {
  await page.evaluate(() => document.fonts.ready);
  return page.evaluate(() => {
    const thai = /[\u0E01-\u0E5B]/;
    const wrong = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const seen = new Set();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!el || seen.has(el) || !thai.test(node.textContent) || !el.getClientRects().length) continue;
      seen.add(el);
      const style = getComputedStyle(el);
      const probe = (family) => {
        const span = document.createElement('span');
        span.textContent = node.textContent;
        span.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font-family:${family};font-size:${style.fontSize};font-weight:${style.fontWeight};font-style:${style.fontStyle};letter-spacing:${style.letterSpacing}`;
        document.body.appendChild(span);
        const width = span.getBoundingClientRect().width;
        span.remove();
        return width;
      };
      const drawn = probe(style.fontFamily);
      const own = probe(`'Noto Sans Thai Variable', ${style.fontFamily}`);
      if (Math.abs(drawn - own) > 0.5) wrong.push(`${node.textContent.trim().slice(0, 40)} (${style.fontFamily})`);
    }
    return wrong;
  });
}
