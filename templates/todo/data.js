// Starting tasks; the list kept in the browser replaces them after the first change.
window.SAMPLE_TASKS = [
  { id: 1, text: "Write down what the app must do", done: true },
  { id: 2, text: "Sketch the main screen", done: false },
  { id: 3, text: "Try it with a real user", done: false },
];
