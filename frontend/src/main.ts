import '@fontsource/outfit/latin-300.css';
import '@fontsource/outfit/latin-400.css';
import '@fontsource/outfit/latin-500.css';
import '@fontsource/outfit/latin-600.css';
import '@fontsource/outfit/latin-700.css';
import '@fontsource/outfit/latin-ext-400.css';
import '@fontsource/roboto-mono/latin-400.css';
import '@fontsource/roboto-mono/latin-500.css';
import '@fontsource/roboto-mono/latin-700.css';
import 'leaflet/dist/leaflet.css';
import './app.css';
import { mount } from 'svelte';
import { applyDesign, loadDesign } from './lib/design';
import App from './App.svelte';

// The stored design goes on before anything is drawn.
applyDesign(loadDesign());

mount(App, { target: document.getElementById('app')! });
