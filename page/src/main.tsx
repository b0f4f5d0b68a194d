import { render } from 'preact';
import { AppRoot } from './AppRoot';
import './styles.css';

render(<AppRoot />, document.getElementById('root')!);
