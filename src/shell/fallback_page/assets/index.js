// Shown until the real page is built into the program: asks for this
// device's identity and says what came back.
const root = document.getElementById("root");

const element = (tag, className, text) => {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
};

const card = element("main", "card");
const logo = element("img", "card__logo");
logo.src = "/quillbay.svg";
logo.alt = "";
const status = element("p", "card__line", "Starting…");
card.append(logo, element("h1", "card__title", "Quillbay"), status);
root.append(card);

window.__QUILLBAY_IPC__.invoke("initialize_application").then(
  (answer) => {
    status.textContent = `This device: ${answer.identity.deviceName}`;
  },
  (message) => {
    status.textContent = message;
    status.classList.add("card__line--error");
  },
);
