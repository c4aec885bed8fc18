(function () {
  const KEY = "todo-prototype";
  let tasks = load();
  let filter = "all";

  function load() {
    try {
      const saved = JSON.parse(localStorage.getItem(KEY));
      if (Array.isArray(saved)) return saved;
    } catch (_) {}
    return (window.SAMPLE_TASKS || []).map((t) => ({ ...t }));
  }

  function save() {
    localStorage.setItem(KEY, JSON.stringify(tasks));
  }

  function render() {
    const list = document.getElementById("list");
    list.textContent = "";
    tasks
      .filter((t) => filter === "all" || (filter === "done") === t.done)
      .forEach((t) => {
        const li = document.createElement("li");
        li.className = t.done ? "done" : "";
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = t.done;
        box.addEventListener("change", () => {
          t.done = box.checked;
          save();
          render();
        });
        const text = document.createElement("span");
        text.textContent = t.text;
        const remove = document.createElement("button");
        remove.className = "remove";
        remove.title = "Remove";
        remove.textContent = "×";
        remove.addEventListener("click", () => {
          tasks = tasks.filter((x) => x.id !== t.id);
          save();
          render();
        });
        li.append(box, text, remove);
        list.append(li);
      });
    const open = tasks.filter((t) => !t.done).length;
    document.getElementById("left").textContent = open === 1 ? "1 task left" : `${open} tasks left`;
  }

  document.getElementById("add").addEventListener("submit", (e) => {
    e.preventDefault();
    const input = document.getElementById("text");
    const text = input.value.trim();
    if (!text) return;
    tasks.push({ id: Date.now(), text, done: false });
    input.value = "";
    save();
    render();
  });

  document.querySelectorAll(".filters button").forEach((b) =>
    b.addEventListener("click", () => {
      filter = b.dataset.filter;
      document.querySelectorAll(".filters button").forEach((x) => x.classList.toggle("on", x === b));
      render();
    })
  );

  render();
})();
