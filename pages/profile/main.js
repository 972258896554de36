const params = new URLSearchParams(window.location.search);
const name = document.getElementById('op-name');
if (name && params.get('name')) name.textContent = params.get('name');
