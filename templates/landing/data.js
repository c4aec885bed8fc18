// Every text of the page; app.js puts them in place.
window.SITE = {
  name: "Brightside",
  headline: "Plan less. Ship more.",
  lead: "Brightside keeps your team's work in one calm place, so the next step is always clear.",
  points: [
    { title: "One list", text: "Everything the team is doing, in the order it matters." },
    { title: "No meetings", text: "Progress is written down as it happens, so nobody has to ask." },
    { title: "Any device", text: "Works in the browser on a phone, a tablet or a desk." },
  ],
  plans: [
    { name: "Starter", price: "Free", features: ["3 people", "1 project"] },
    { name: "Team", price: "$12 / month", features: ["15 people", "Unlimited projects"] },
    { name: "Company", price: "Ask us", features: ["Everyone", "Single sign-on"] },
  ],
};
