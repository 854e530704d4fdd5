import './lib/fonts';
import 'leaflet/dist/leaflet.css';
import './app.css';
import { mount } from 'svelte';
import { applyDesign, loadDesign } from './lib/design';
import App from './App.svelte';

// The stored design goes on before anything is drawn.
applyDesign(loadDesign());

mount(App, { target: document.getElementById('app')! });
