(function () {
  const site = window.SITE || {};
  const put = (id, text) => (document.getElementById(id).textContent = text || "");
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text) e.textContent = text;
    return e;
  };

  document.title = site.name || document.title;
  put("brand", site.name);
  put("headline", site.headline);
  put("lead", site.lead);

  const points = document.getElementById("points");
  (site.points || []).forEach((p) => {
    const card = el("article", "point");
    card.append(el("h3", "", p.title), el("p", "", p.text));
    points.append(card);
  });

  const plans = document.getElementById("plans");
  (site.plans || []).forEach((p) => {
    const card = el("article", "plan");
    const list = el("ul");
    (p.features || []).forEach((f) => list.append(el("li", "", f)));
    card.append(el("h3", "", p.name), el("p", "price", p.price), list);
    plans.append(card);
  });

  document.getElementById("form").addEventListener("submit", (e) => {
    e.preventDefault();
    e.target.hidden = true;
    document.getElementById("thanks").hidden = false;
  });
})();
